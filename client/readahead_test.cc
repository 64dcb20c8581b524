// Read-ahead: which reads start prefetches of which objects, the download slots and what a jump
// gives up. The store counts or scripts every request; the clock moves only when told, so no
// hedge ever starts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/content_testing.h"
#include "client/fs.h"

namespace client {
namespace {

std::string keyOf(uint32_t i) { return "blk/1/" + std::to_string(i); }

// A mount core with no service and a file of 64 blocks, each in an object of its own.
template <class Store>
struct readAheadFixture : ::testing::Test {
  util::FakeClock clock;
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::unique_ptr<FS> fs;
  node file;
  fileData* data = nullptr;

  void start(int downloads, int window = 32) {
    Config c;
    c.Obj = store;
    c.clock = &clock;
    c.Downloads = downloads;
    c.ReadAhead = window;
    c.log = util::Logger([](std::string_view) {});
    fs = std::make_unique<FS>(std::move(c));
    fs->cache = testCache(clock);
    for (uint32_t i = 0; i < 64; i++) {
      auto r = std::make_shared<bref>();
      r->key = keyOf(i);
      r->n = 10;
      file.extra().blocks[i] = r;
    }
    data = &fs->content(&file);
  }
  void TearDown() override { fs.reset(); }
  // A read of blocks first to last, as read tells it.
  void read(uint32_t first, uint32_t last) {
    std::shared_lock<std::shared_mutex> l(data->dmu);
    fs->readAhead(&file, *data, first, last);
  }
  size_t flying() {
    std::lock_guard<std::mutex> l(fs->fmu);
    return fs->flights.size();
  }
};

// A store that answers every key at once with ten bytes and counts the requests of each.
struct readyStore : memStore {
  util::Result<std::string> Get(const std::string& key) override {
    set(key, "0123456789");
    return memStore::Get(key);
  }
};
using readAhead = readAheadFixture<readyStore>;
using readAheadSlots = readAheadFixture<scriptedStore>;

TEST_F(readAhead, WindowGrowsWithSequentialReadsAndResetsOnAJump) {
  struct {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    std::set<uint32_t> fetched;  // blocks whose objects were fetched ahead
  } cases[] = {
      {"first read of block 0", {{0, 0}}, {1, 2}},
      {"first read elsewhere", {{5, 5}}, {}},
      {"then the next block", {{5, 5}, {6, 6}}, {7, 8}},
      {"windows of 2, 4, 8, 16", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
      {"rereading the block and the one before", {{0, 0}, {1, 1}, {1, 1}, {0, 0}}, {}},
      {"a jump ahead resets", {{0, 0}, {2, 2}}, {1, 2}},
      {"growing again after a jump", {{0, 0}, {10, 10}, {11, 11}}, {1, 2, 12, 13}},
      {"going back two blocks resets", {{0, 0}, {1, 1}, {2, 2}, {0, 0}}, {}},
      {"a read across blocks", {{0, 3}}, {4, 5}},
  };
  // Filled in: the sequential cases fetch every block up to their last window.
  for (uint32_t i = 1; i <= 19; i++) cases[3].fetched.insert(i);
  for (uint32_t i = 1; i <= 5; i++) cases[4].fetched.insert(i);
  for (uint32_t i = 1; i <= 10; i++) cases[7].fetched.insert(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(16);
    // Each read comes once the prefetch of the one before has finished (a jump would give up
    // what it has not started, as the slots test shows).
    for (auto [f, l] : c.reads) {
      read(f, l);
      ASSERT_TRUE(util::Eventually([&] { return flying() == 0; }));
    }
    std::set<uint32_t> got;
    for (uint32_t i = 0; i < 64; i++) {
      EXPECT_LE(store->gets(keyOf(i)), 1) << i;
      if (store->gets(keyOf(i)) != 0) {
        got.insert(i);
        EXPECT_TRUE(fs->cache->has(keyOf(i))) << i;
      }
    }
    EXPECT_EQ(got, c.fetched);
    fs.reset();
    store = std::make_shared<readyStore>();
    file.x.reset();
  }
}

TEST_F(readAhead, SkipsWhatIsHeldCachedInFlightOrShared) {
  start(16);
  auto& b = file.extra().blocks;
  b[2]->mem = std::make_shared<std::string>("0123456789");  // held in memory
  b[3]->key = "";                                           // no object
  b[4]->n = 0;                                              // empty
  b[5]->key = keyOf(6);                                     // shares block 6's object
  b.erase(7);                                               // a hole
  data->unsent[8] = "unsent";                               // written, not handed on
  fs->cache->put(keyOf(9), "0123456789");                   // cached
  auto [f10, made] = fs->flight(keyOf(10));                 // in flight
  ASSERT_TRUE(made);
  data->raOn = true;
  data->raWin = 8;
  read(1, 1);  // a window of 16: blocks 2 to 17
  ASSERT_TRUE(util::Eventually([&] { return store->gets() == 8 && flying() == 1; }));
  for (uint32_t i = 2; i <= 18; i++) {
    const int want = (i == 6 || (i >= 11 && i <= 17)) ? 1 : 0;
    EXPECT_EQ(store->gets(keyOf(i)), want) << i;
  }
  // The flight made here was not the prefetch's: it is still waiting for its own request.
  f10->settled = true;
  f10->close();
  std::lock_guard<std::mutex> l(fs->fmu);
  fs->flights.clear();
}

TEST_F(readAhead, OffOrCappedToNothingFetchesNothing) {
  for (int window : {-1, 0}) {
    SCOPED_TRACE(window);
    start(16, window);
    fs->conf.ReadAhead = window;  // as capped at mount start
    for (uint32_t i = 0; i < 8; i++) read(i, i);
    EXPECT_EQ(store->gets(), 0);
    EXPECT_EQ(flying(), 0u);
    fs.reset();
    file.x.reset();
  }
}

// Eight new objects for the window of each reader, with the slots for `downloads` fetches at
// once: the calls arrive no faster than the answers free slots, for any number of readers.
TEST_F(readAheadSlots, AtMostDownloadsPrefetchesAtOnce) {
  for (int readers : {1, 3}) {
    SCOPED_TRACE(readers);
    start(2);
    std::vector<std::unique_ptr<node>> files;
    for (int r = 0; r < readers; r++) {
      auto n = std::make_unique<node>();
      for (uint32_t i = 0; i < 64; i++) {
        auto b = std::make_shared<bref>();
        b->key = keyOf(i) + "/" + std::to_string(r);
        b->n = 10;
        n->extra().blocks[i] = b;
      }
      fileData& d = fs->content(n.get());
      d.raOn = true;
      d.raWin = 4;
      std::shared_lock<std::shared_mutex> l(d.dmu);
      fs->readAhead(n.get(), d, 1, 1);  // a window of 8: blocks 2 to 9
      files.push_back(std::move(n));
    }
    const size_t total = size_t(readers) * 8;
    for (size_t answered = 0; answered < total; answered++) {
      ASSERT_TRUE(store->waitCalls(std::min(answered + 2, total)));
      EXPECT_EQ(store->keys().size(), std::min(answered + 2, total));
      store->answer(answered, std::string("0123456789"));
    }
    ASSERT_TRUE(util::Eventually([&] { return flying() == 0; }));
    EXPECT_EQ(store->keys().size(), total);
    fs.reset();
    store = std::make_shared<scriptedStore>();
  }
}

// A reader that jumps away gives up the prefetches that have not started; a read of such a
// block later fetches it on its own.
TEST_F(readAheadSlots, AJumpGivesUpWhatHasNotStarted) {
  start(1);
  data->raOn = true;
  data->raWin = 4;
  read(1, 1);  // blocks 2 to 9, one at a time
  ASSERT_TRUE(store->waitCalls(1));
  EXPECT_EQ(store->keys(), std::vector<std::string>{keyOf(2)});
  read(40, 40);
  store->answer(0, std::string("0123456789"));
  ASSERT_TRUE(util::Eventually([&] { return flying() == 0; }));
  EXPECT_EQ(store->keys().size(), 1u);
  EXPECT_TRUE(fs->cache->has(keyOf(2)));
  // Block 3 was given up: its read makes a request of its own.
  auto got = std::async(std::launch::async, [&] { return fs->object(keyOf(3)); });
  ASSERT_TRUE(store->waitCalls(2));
  store->answer(1, std::string("abcdefghij"));
  auto r = got.get();
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(*r.value, "abcdefghij");
  // The turns at the slot of what was given up go on to the next reads' prefetches.
  read(41, 41);  // blocks 42 and 43
  for (size_t i = 2; i < 4; i++) {
    ASSERT_TRUE(store->waitCalls(i + 1));
    EXPECT_EQ(store->keys()[i], keyOf(uint32_t(40 + i)));
    store->answer(i, std::string("0123456789"));
  }
  ASSERT_TRUE(util::Eventually([&] { return flying() == 0; }));
}

// A store that scripts every request and holds the first signing ahead until let go, as a
// prefetch task that is slow to start would.
struct slowSigningStore : scriptedStore, objstore::Presigner {
  std::mutex m;
  std::condition_variable cv;
  int signings = 0;
  bool letGo = false;
  void Presign(const std::vector<std::string>&) override {
    std::unique_lock<std::mutex> l(m);
    const bool first = signings++ == 0;
    cv.notify_all();
    if (first) cv.wait(l, [&] { return letGo; });
  }
  bool waitSignings(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, util::kWaitLimit, [&] { return signings >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    letGo = true;
    cv.notify_all();
  }
};
using readAheadOrder = readAheadFixture<slowSigningStore>;

// The objects go to the slot in the order of the reads that asked for them, even when the
// prefetch of a later read is ready first: a reader needs the nearer blocks sooner.
TEST_F(readAheadOrder, SlotsFollowTheOrderOfTheReads) {
  start(1);
  data->raOn = true;
  data->raWin = 4;
  read(1, 1);  // a window of 8: blocks 2 to 9, its prefetch held in its signing
  ASSERT_TRUE(store->waitSignings(1));
  read(2, 2);  // a window of 16: blocks 3 to 18, of which 10 to 18 are new
  ASSERT_TRUE(store->waitSignings(2));
  store->release();
  for (size_t i = 0; i < 17; i++) {
    ASSERT_TRUE(store->waitCalls(i + 1));
    EXPECT_EQ(store->keys()[i], keyOf(uint32_t(2 + i)));
    store->answer(i, std::string("0123456789"));
  }
  ASSERT_TRUE(util::Eventually([&] { return flying() == 0; }));
}

}  // namespace
}  // namespace client
