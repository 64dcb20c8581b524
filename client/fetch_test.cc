#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "client/cache.h"
#include "client/content_testing.h"
#include "client/fs.h"
#include "objstore/fakestore.h"
#include "objstore/objstore.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// A mount core with no service, whose objects come from a scripted store and whose cache lives
// in a fresh directory; time moves only when the test moves it.
struct fetchFixture : ::testing::Test {
  util::FakeClock clock;
  std::shared_ptr<scriptedStore> store = std::make_shared<scriptedStore>();
  std::vector<std::string> lines;
  std::mutex linesMu;
  std::unique_ptr<FS> fs;

  void SetUp() override {
    Config c;
    c.Obj = store;
    c.clock = &clock;
    c.log = util::Logger([this](std::string_view l) {
      std::lock_guard<std::mutex> g(linesMu);
      lines.emplace_back(l);
    });
    fs = std::make_unique<FS>(std::move(c));
    fs->cache = testCache(clock);
  }
  // Every request a test starts must have been answered by now: the mount joins its tasks.
  void TearDown() override { fs.reset(); }

  // Runs object(key) on a thread of its own.
  std::future<util::Result<std::shared_ptr<const std::string>>> fetch(const std::string& key) {
    return std::async(std::launch::async, [this, key] { return fs->object(key); });
  }
  static std::string text(const util::Result<std::shared_ptr<const std::string>>& r) {
    return r.ok() ? *r.value : "error: " + r.err.text();
  }
  // True when the future is still waiting after a moment of real time.
  template <class F>
  static bool waiting(F& f) {
    return f.wait_for(20ms) == std::future_status::timeout;
  }
  // A fetch of key whose first request has waited out the hedge delay, and the hedge started.
  std::future<util::Result<std::shared_ptr<const std::string>>> hedged(const std::string& key) {
    auto f = fetch(key);
    EXPECT_TRUE(store->waitCalls(1));
    clock.Advance(5s);
    EXPECT_TRUE(store->waitCalls(2));
    return f;
  }
  util::Duration flyTime() {
    std::lock_guard<std::mutex> l(fs->fmu);
    return fs->flyTime;
  }
};

using fetchAt = fetchFixture;

TEST_F(fetchAt, ServesWhatItHasWithoutARequest) {
  bref mem;
  mem.key = "blk/1/1";
  mem.n = 10;
  mem.mem = std::make_shared<std::string>("0123456789");
  fs->cache->put("blk/1/2", "abcdefghij");
  bref cached;
  cached.key = "blk/1/2";
  cached.n = 10;

  struct {
    const char* name;
    const bref& r;
    int64_t at, want;
    std::string bytes;
    int64_t hits;
  } cases[] = {
      {"memory copy", mem, 2, 3, "234", 0},
      {"memory copy clipped to the block", mem, 7, 100, "789", 0},
      {"at the block's end", cached, 10, 5, "", 0},
      {"beyond the block's end", cached, 12, 5, "", 0},
      {"nothing wanted", cached, 0, 0, "", 0},
      {"cached object", cached, 4, 3, "efg", 1},
  };
  for (const auto& c : cases) {
    int64_t before = fs->cache->hits.load();
    util::Result<slice> s = fs->fetchAt(c.r, c.at, c.want);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.err.text();
    EXPECT_EQ(s.value.bytes, c.bytes) << c.name;
    EXPECT_EQ(fs->cache->hits.load() - before, c.hits) << c.name;
    EXPECT_EQ(fs->cache->misses.load(), 0) << c.name;
  }
  EXPECT_TRUE(store->keys().empty());
}

TEST_F(fetchAt, FetchesTheWholeObjectOnceAndCachesIt) {
  // A block of 20 bytes at offset 10 of a segment of 40.
  bref r;
  r.key = "seg/1/1";
  r.off = 10;
  r.n = 20;
  std::string seg;
  for (int i = 0; i < 40; i++) seg += char('a' + i % 26);
  auto first = std::async(std::launch::async, [&] { return fs->fetchAt(r, 5, 100); });
  ASSERT_TRUE(store->waitCalls(1));
  store->answer(0, seg);
  util::Result<slice> s = first.get();
  ASSERT_TRUE(s.ok()) << s.err.text();
  EXPECT_EQ(s.value.bytes, seg.substr(15, 15));
  EXPECT_EQ(fs->cache->misses.load(), 1);
  // The next read of any block of the object is served by the cache.
  s = fs->fetchAt(r, 0, 4);
  ASSERT_TRUE(s.ok()) << s.err.text();
  EXPECT_EQ(s.value.bytes, seg.substr(10, 4));
  EXPECT_EQ(fs->cache->hits.load(), 1);
  EXPECT_EQ(store->keys().size(), 1u);
}

// A cache that cannot write (its disk is full) leaves the read correct: the object is kept
// in memory, and the next read of it needs no request.
TEST_F(fetchAt, AFullCacheDiskLeavesReadsCorrect) {
  cacheEnv env;
  env.clock = &clock;
  env.logger = &fs->conf.log;
  env.disk = [] { return util::Result<util::DiskInfo>(util::DiskInfo{int64_t{1} << 40, 0}); };
  auto c = newCache(util::testFolder("full"), 1, int64_t{1} << 30, {}, env);
  ASSERT_TRUE(c.ok()) << c.err.text();
  fs->cache = std::move(c.value);
  bref r;
  r.key = "blk/1/3";
  r.n = 20;
  const std::string obj = "abcdefghijklmnopqrst";
  std::vector<char> into(20);
  auto first = std::async(std::launch::async, [&] { return fs->fetchAt(r, 2, 5, into.data()); });
  ASSERT_TRUE(store->waitCalls(1));
  store->answer(0, obj);
  util::Result<slice> s = first.get();
  ASSERT_TRUE(s.ok()) << s.err.text();
  EXPECT_EQ(s.value.bytes, "cdefg");
  s = fs->fetchAt(r, 10, 10, into.data());
  ASSERT_TRUE(s.ok()) << s.err.text();
  EXPECT_EQ(s.value.bytes, obj.substr(10));
  EXPECT_EQ(store->keys().size(), 1u);
}

TEST_F(fetchAt, ObjectShorterThanTheBlockIsAnError) {
  bref r;
  r.key = "seg/1/1";
  r.off = 10;
  r.n = 20;
  auto got = std::async(std::launch::async, [&] { return fs->fetchAt(r, 0, 20); });
  ASSERT_TRUE(store->waitCalls(1));
  store->answer(0, std::string(25, 'x'));
  util::Result<slice> s = got.get();
  EXPECT_EQ(s.err.text(), "object seg/1/1 is 25 bytes, block wants 20 at 10");
}

TEST_F(fetchAt, NotFoundKeepsItsIdentity) {
  bref r;
  r.key = "blk/1/9";
  r.n = 5;
  auto got = std::async(std::launch::async, [&] { return fs->fetchAt(r, 0, 5); });
  ASSERT_TRUE(store->waitCalls(1));
  store->answer(0, util::Error::Wrap("blk/1/9: object not found", objstore::ErrNotFound));
  util::Result<slice> s = got.get();
  EXPECT_TRUE(s.err.Is(objstore::ErrNotFound)) << s.err.text();
  // Failures are not remembered: the next read asks again.
  auto again = std::async(std::launch::async, [&] { return fs->fetchAt(r, 0, 5); });
  ASSERT_TRUE(store->waitCalls(2));
  store->answer(1, std::string("hello"));
  EXPECT_EQ(again.get().value.bytes, "hello");
}

// A block read from the cache lands in the reader's buffer, whether the cache file was written
// by this mount or found at start (and verified in full on that first read).
TEST_F(fetchAt, CacheReadsGoIntoTheReadersBuffer) {
  const std::string dir = fs->cache->dir;
  const std::string obj = "0123456789abcdefghij";
  fs->cache->put("seg/2/5", obj);
  bref r;
  r.key = "seg/2/5";
  r.off = 4;
  r.n = 10;
  for (int round = 0; round < 2; round++) {
    char buf[16] = {};
    util::Result<slice> s = fs->fetchAt(r, 2, 16, buf);
    ASSERT_TRUE(s.ok()) << s.err.text();
    EXPECT_EQ(s.value.bytes, obj.substr(6, 8)) << round;
    EXPECT_EQ(s.value.bytes.data(), buf) << round;
    // A cache opened again finds the file and has not verified it yet.
    cacheEnv env;
    env.clock = &clock;
    auto again = newCache(dir.substr(0, dir.rfind('/')), 1, int64_t{1} << 30, {}, env);
    ASSERT_TRUE(again.ok()) << again.err.text();
    fs->cache = std::move(again.value);
  }
  EXPECT_TRUE(store->keys().empty());
}

using hedging = fetchFixture;

TEST_F(hedging, DelayFollowsTheSmoothedFetchTime) {
  struct {
    util::Duration flyTime;
    util::Duration sinceBegan;  // negative: no request began yet
    util::Duration want;
  } cases[] = {
      {0ms, -1ms, 5s},                      // before any success
      {300ms, -1ms, 1s},                    // twice 300 ms is below the floor
      {2s, -1ms, 4s},       {0ms, 3s, 2s},  // a waiter joining late waits for the rest
      {0ms, 6s, 0s},                        // ... or hedges at once
      {2s, 1500ms, 2500ms},
  };
  for (const auto& c : cases) {
    flight f;
    {
      std::lock_guard<std::mutex> l(fs->fmu);
      fs->flyTime = c.flyTime;
      if (c.sinceBegan >= 0ms) f.began = clock.Mono() - c.sinceBegan.count();
    }
    EXPECT_EQ(fs->hedgeAfter(f), c.want)
        << "flyTime " << c.flyTime.count() << " since " << c.sinceBegan.count();
  }
}

TEST_F(hedging, HedgesOnceAfterTheDelay) {
  auto a = fetch("blk/1/1");
  ASSERT_TRUE(store->waitCalls(1));
  clock.Advance(4999ms);
  EXPECT_TRUE(waiting(a));
  EXPECT_EQ(store->keys().size(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(store->waitCalls(2));  // the hedge
  // A waiter joining now is past the delay too, but the flight has its hedge already.
  auto b = fetch("blk/1/1");
  EXPECT_TRUE(waiting(b));
  EXPECT_EQ(store->keys().size(), 2u);

  clock.Advance(200ms);
  store->answer(1, std::string("hedged"));
  EXPECT_EQ(text(a.get()), "hedged");
  EXPECT_EQ(text(b.get()), "hedged");
  EXPECT_EQ(flyTime(), 200ms);
  store->answer(0, std::string("hedged"));
  EXPECT_THAT(store->keys(), ::testing::ElementsAre("blk/1/1", "blk/1/1"));
}

TEST_F(hedging, LateSuccessIsNeitherMeasuredNorCachedAgain) {
  auto a = hedged("blk/1/1");
  std::shared_ptr<flight> f;
  {
    std::lock_guard<std::mutex> l(fs->fmu);
    f = fs->flights.at("blk/1/1");
  }
  clock.Advance(1s);
  store->answer(0, std::string("first"));  // took 6 s
  EXPECT_EQ(text(a.get()), "first");
  EXPECT_EQ(flyTime(), 6s);
  clock.Advance(1s);
  store->answer(1, std::string("second"));
  // The late answer is settled once its request's count drops to none.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard<std::mutex> l(fs->fmu);
      if (f->left == 0) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard<std::mutex> l(fs->fmu);
    EXPECT_EQ(f->left, 0);
    EXPECT_TRUE(fs->flights.empty());
  }
  EXPECT_EQ(flyTime(), 6s);
  auto held = fs->cache->read("blk/1/1", 0, 5);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(text(f->data ? util::Result<std::shared_ptr<const std::string>>(f->data)
                         : util::Result<std::shared_ptr<const std::string>>(f->err)),
            "first");
}

TEST_F(hedging, FailedFirstRequestWaitsForTheHedge) {
  auto a = hedged("blk/1/1");
  store->answer(0, util::Error::New("connection reset"));
  EXPECT_TRUE(waiting(a));  // the hedge is still out
  clock.Advance(300ms);
  store->answer(1, std::string("object"));
  EXPECT_EQ(text(a.get()), "object");
  EXPECT_EQ(flyTime(), 300ms);  // the hedge's own time only
  EXPECT_EQ(*fs->cache->read("blk/1/1", 0, 6), "object");
}

TEST_F(hedging, EveryRequestFailedGivesTheLastError) {
  auto a = hedged("blk/1/1");
  store->answer(1, util::Error::New("hedge failed"));
  EXPECT_TRUE(waiting(a));
  store->answer(0, util::Error::New("first failed"));
  EXPECT_EQ(text(a.get()), "error: first failed");
  EXPECT_EQ(flyTime(), 0ms);
  EXPECT_FALSE(fs->cache->has("blk/1/1"));
  // A new read makes a new flight.
  auto b = fetch("blk/1/1");
  ASSERT_TRUE(store->waitCalls(3));
  store->answer(2, std::string("x"));
  EXPECT_EQ(text(b.get()), "x");
}

TEST_F(hedging, EndingTheMountReleasesWaiters) {
  auto a = fetch("blk/1/1");
  ASSERT_TRUE(store->waitCalls(1));
  std::thread ender([&] { fs->endTasks(); });
  EXPECT_EQ(text(a.get()), "error: " + ErrEnded.text());
  store->answer(0, std::string("too late"));
  ender.join();
  // Once ended, nothing is requested any more.
  EXPECT_EQ(text(fs->object("blk/1/2")), "error: " + ErrEnded.text());
  EXPECT_EQ(store->keys().size(), 1u);
  EXPECT_FALSE(fs->cache->has("blk/1/1"));
}

// 64 readers of one cold object, through the object proxy's HTTP client against a store
// server: one GET however they interleave. The mount keeps no cache, so a reader that came once
// the flight was over would rightly fetch again: the store holds its answer until every reader
// waits on the flight. The mount's clock stands still, so no hedge goes out however slowly the
// machine runs.
TEST(singleFlight, ManyReadersOneRequest) {
  constexpr int kReaders = 64;
  objstore::FakeStore server;
  std::string obj(int64_t{4} << 20, '\0');
  for (size_t i = 0; i < obj.size(); i++) obj[i] = char(i * 7 + i / 4096);
  server.Set("blk/3/1", obj);
  auto http = std::make_shared<objstore::HTTP>();
  http->Base = server.URL() + "/o";
  http->Token = "t";
  util::FakeClock clock;
  Config c;
  c.Obj = http;
  c.clock = &clock;
  c.log = util::Logger([](std::string_view) {});
  FS fs(std::move(c));
  // The flight is held by the flight table, by the task of its request and by each reader.
  auto waiting = [&fs] {
    std::lock_guard<std::mutex> l(fs.fmu);
    auto it = fs.flights.find("blk/3/1");
    return it == fs.flights.end() ? 0 : int(it->second.use_count()) - 2;
  };
  std::atomic<bool> piledUp{false};
  server.SetScript([&](const objstore::FakeStore::Seen&, httplib::Response&) {
    piledUp = util::Eventually([&] { return waiting() >= kReaders; });
    return false;
  });

  bref r;
  r.key = "blk/3/1";
  r.n = int32_t(obj.size());
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < kReaders; i++)
    ts.emplace_back([&, i] {
      int64_t at = int64_t(i) * 65536;
      util::Result<slice> s = fs.fetchAt(r, at, 1000);
      if (!s.ok()) failed++;
      got[i] = std::string(s.value.bytes);
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(piledUp.load()) << "the readers never all waited on the flight";
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kReaders; i++) EXPECT_EQ(got[i], obj.substr(size_t(i) * 65536, 1000)) << i;
  EXPECT_EQ(server.Count("GET"), 1);
}

}  // namespace
}  // namespace client
