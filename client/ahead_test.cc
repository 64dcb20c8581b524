// Watch-ahead against a scripted drive, on a fake clock: a use loads the unloaded subdirectories
// one level down, a walk three levels for ten seconds; batches share Watch calls, leave alone
// what another load holds or took, apply nothing of a short answer, never load a directory with
// pending changes; a full queue drops requests without holding up the operation that spread,
// and Close ends with batches in flight.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/ns_testing.h"
#include "util/testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Holds the Watch calls it is asked to hold inside the scripted service until it is opened,
// counting how many are held at once.
struct gate {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool open = false;
  int in = 0, most = 0;

  void hold() {
    std::unique_lock<std::mutex> l(mu);
    in++;
    most = std::max(most, in);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    in--;
  }
  bool waitIn(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return in >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

struct aheadFixture : nsFixture {
  gate g;

  void TearDown() override {
    g.release();
    nsFixture::TearDown();
  }
  void dir(uint64_t parent, const std::string& name, uint64_t ino) {
    drive.put(parent, name, ino, proto::kDir | 0755);
  }
  // A chain of directories below parent: parent/name/s/s/..., depth of them, numbered
  // first, first + step, first + 2 * step, ...
  void chain(uint64_t parent, const std::string& name, uint64_t first, uint64_t step, int depth) {
    dir(parent, name, first);
    for (int i = 1; i < depth; i++) dir(first + (i - 1) * step, "s", first + i * step);
  }
  // One use of a directory, as any operation inside it makes.
  void use(uint64_t d) { EXPECT_EQ(lookup(d, "-"), ENOENT) << d; }
  // Waits until nothing is queued for watch-ahead and no batch is on its way.
  void settle() {
    ASSERT_TRUE(util::Eventually([&] { return fs->aheadIdle(); }));
  }
  bool known(uint64_t ino) {
    return withNode(ino, [](node* n) { return n && n->known; });
  }
  // The directories of each Watch call since the mount's first `from` calls.
  std::vector<std::vector<uint64_t>> asked(size_t from = 1) {
    std::vector<std::vector<uint64_t>> out;
    auto reqs = drive.svc.requests<proto::WatchReq>("Watch");
    for (size_t i = from; i < reqs.size(); i++) {
      std::vector<uint64_t>& ds = out.emplace_back();
      for (const proto::WatchDir& w : reqs[i].Dirs) ds.push_back(w.Dir);
    }
    return out;
  }
  bool everAsked(uint64_t ino) {
    for (const auto& ds : asked(0))
      for (uint64_t d : ds)
        if (d == ino) return true;
    return false;
  }
  // Directories 11 and 12 under the root, with 128 subdirectories each: once both are used
  // while the service holds every Watch call, the dispatcher's slots are full, and what is
  // queued next stays in the queue to be seen.
  void fillers() {
    for (uint64_t p : {11, 12}) {
      dir(1, "p" + std::to_string(p), p);
      for (uint64_t j = 0; j < 128; j++) dir(p, "s" + std::to_string(j), p * 1000 + j);
    }
  }
  // Uses both (loaded); `held` Watch calls of other loads are held already.
  void fillSlots(int held) {
    use(11);
    use(12);
    ASSERT_TRUE(g.waitIn(held + FS::kAheadFlying));
    ASSERT_TRUE(util::Eventually([&] {
      std::lock_guard<std::mutex> l(fs->amu);
      return fs->aheadHeld;
    }));
  }
  std::vector<uint64_t> queued() {
    std::lock_guard<std::mutex> l(fs->amu);
    std::vector<uint64_t> out;
    for (const FS::aheadDir& a : fs->aheads) out.push_back(a.ino);
    return out;
  }
  // Holds every Watch call that names one of these directories (all of them when empty).
  void holdWatches(std::set<uint64_t> dirs = {}) {
    drive.setOnWatch([this, dirs](const proto::WatchReq& r) {
      for (const proto::WatchDir& w : r.Dirs)
        if (dirs.empty() || dirs.count(w.Dir)) return g.hold();
    });
  }
};

using ahead = aheadFixture;

TEST_F(ahead, UseLoadsUnloadedSubdirectoriesOneLevelDown) {
  chain(1, "a", 10, 100, 2);  // a=10, a/s=110
  chain(1, "b", 11, 100, 2);
  chain(1, "c", 12, 100, 2);
  drive.put(1, "f", 13, proto::kReg | 0644);
  mount(config());
  settle();
  EXPECT_THAT(asked(), IsEmpty());  // loading the root is no use of it

  use(1);
  settle();
  // One call with the three of them, each asked whole; loaded at depth 0, they spread nothing.
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_THAT(asked()[0], UnorderedElementsAre(10, 11, 12));
  EXPECT_THAT(drive.svc.requests<proto::WatchReq>("Watch").back().Dirs,
              Each(::testing::Field(&proto::WatchDir::Have, 0u)));
  EXPECT_TRUE(known(10) && known(11) && known(12));
  EXPECT_FALSE(known(110) || known(111) || known(112));

  use(1);  // spread already: nothing more
  use(10);
  settle();
  EXPECT_THAT(asked(), ElementsAre(UnorderedElementsAre(10, 11, 12), ElementsAre(110)));
}

TEST_F(ahead, EightFirstUsesWithinTwoSecondsSpreadThreeLevelsForTenSeconds) {
  // d0..d9 = 10..19, each with s (100+), s/s (200+), s/s/s (300+), s/s/s/s (400+).
  for (uint64_t i = 0; i < 10; i++) chain(1, "d" + std::to_string(i), 10 + i, 90, 5);
  mount(config());
  use(1);  // first use 1; loads d0..d9
  settle();
  // The same directory used eight times counts once.
  for (int i = 0; i < 8; i++) use(10);
  for (uint64_t d = 11; d <= 15; d++) use(d);  // first uses 3 to 7
  settle();
  EXPECT_TRUE(known(100) && known(105));
  EXPECT_FALSE(known(190) || known(195));  // one level only

  use(16);  // the eighth first use: a walk
  settle();
  EXPECT_TRUE(known(106) && known(196) && known(286));
  EXPECT_FALSE(known(376));

  // The walk lasts 10 s after the use that found it, in a new window too.
  clock.Advance(9999ms);
  use(17);
  settle();
  EXPECT_TRUE(known(287));
  clock.Advance(1ms);
  use(18);
  settle();
  EXPECT_TRUE(known(108));
  EXPECT_FALSE(known(198));
}

TEST_F(ahead, FirstUsesSpreadOverMoreThanTwoSecondsAreNoWalk) {
  for (uint64_t i = 0; i < 8; i++) chain(1, "d" + std::to_string(i), 10 + i, 90, 3);
  mount(config());
  use(1);
  settle();
  // Eight first uses, 300 ms apart: the eighth comes 2.1 s after the window opened.
  for (uint64_t d = 10; d <= 16; d++) {
    clock.Advance(300ms);
    use(d);
  }
  settle();
  EXPECT_TRUE(known(106));
  EXPECT_FALSE(known(196));
}

TEST_F(ahead, BatchesOfThirtyTwoAndAtMost128RequestsPerSpread) {
  for (uint64_t i = 0; i < 200; i++) dir(1, "d" + std::to_string(i), 1000 + i);
  mount(config());
  use(1);
  settle();
  auto calls = asked();
  ASSERT_EQ(calls.size(), 4u);
  std::set<uint64_t> loaded;
  for (const auto& ds : calls) {
    EXPECT_EQ(ds.size(), 32u);
    loaded.insert(ds.begin(), ds.end());
  }
  EXPECT_EQ(loaded.size(), 128u);
  // The rest is loaded at its first use, by itself.
  uint64_t other = 1000;
  while (loaded.count(other)) other++;
  EXPECT_FALSE(known(other));
  use(other);
  EXPECT_TRUE(known(other));
  EXPECT_EQ(asked().size(), 5u);
  EXPECT_THAT(asked().back(), ElementsAre(other));
}

TEST_F(ahead, DirectoryBeingLoadedIsNotQueued) {
  fillers();
  dir(1, "q", 13);
  dir(13, "a", 20);
  dir(13, "b", 21);
  mount(config());
  use(1);
  settle();
  holdWatches();
  auto loading = std::async(std::launch::async, [&] { return lookup(20, "-"); });
  ASSERT_TRUE(g.waitIn(1));  // a's own load is in flight
  fillSlots(1);
  use(13);
  ASSERT_FALSE(queued().empty());
  EXPECT_EQ(queued().back(), 21u);
  EXPECT_THAT(queued(), Not(Contains(20u)));
  g.release();
  EXPECT_EQ(loading.get(), ENOENT);
  settle();
  EXPECT_TRUE(known(20) && known(21));
  int asks = 0;
  for (const auto& ds : asked()) asks += std::count(ds.begin(), ds.end(), 20);
  EXPECT_EQ(asks, 1);
}

TEST_F(ahead, DirectoryLoadedMeanwhileKeepsItsListing) {
  dir(1, "a", 10);
  drive.put(10, "x", 100, proto::kReg | 0644);
  mount(config());
  holdWatches();
  use(1);
  ASSERT_TRUE(g.waitIn(1));
  // Another load took a's listing while the batch was out.
  withNode(10, [](node* n) {
    n->known = true;
    n->dir().entries.emplace("mine", 200);
    return 0;
  });
  g.release();
  settle();
  EXPECT_EQ(withNode(10, [](node* n) { return n->dir().entries.size(); }), 1u);
  EXPECT_EQ(withNode(100, [](node* n) { return n == nullptr; }), true);
}

// A batch whose answer cannot be trusted leaves every directory unknown, says nothing, and
// each is loaded at its first use.
struct badAnswer {
  const char* name;
  std::function<void(aheadFixture&)> script;
};

class aheadBadAnswer : public aheadFixture, public ::testing::WithParamInterface<badAnswer> {};

TEST_P(aheadBadAnswer, AppliesNone) {
  dir(1, "a", 10);
  dir(1, "b", 11);
  drive.put(10, "x", 100, proto::kReg | 0644);
  mount(config());
  GetParam().script(*this);
  use(1);
  settle();
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_FALSE(known(10) || known(11));
  EXPECT_THAT(rec.lines, IsEmpty());
  EXPECT_EQ(lookup(10, "x"), 0);
  EXPECT_EQ(asked().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    answers, aheadBadAnswer,
    ::testing::Values(badAnswer{"FewerSnapshotsThanAsked",
                                [](aheadFixture& t) {
                                  // The first directory's snapshot only, whichever it is.
                                  t.drive.svc.handle([&d = t.drive](const testService::call& c) {
                                    testService::answer a = d.serve(c);
                                    proto::WatchResp r;
                                    if (c.method != "Watch" || !wire::Decode(a.body, r).ok() ||
                                        r.Dirs.size() < 2)
                                      return a;
                                    r.Dirs.pop_back();
                                    return testService::ok(r);
                                  });
                                }},
                      badAnswer{"Refused",
                                [](aheadFixture& t) {
                                  std::lock_guard<std::mutex> l(t.drive.mu);
                                  t.drive.watchFailures = 1;
                                }}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ahead, DirectoryWithPendingChangesIsNeverLoadedAhead) {
  dir(1, "a", 10);
  fillers();
  for (uint64_t i = 0; i < 8; i++) chain(1, "d" + std::to_string(i), 20 + i, 90, 2);
  mount(config());
  // The change of a is recorded in the same hold of the table as the use of the root that
  // queued it (the sender's commits are held: it stays pending).
  fuse_setattr_in in;
  in.valid = FATTR_MODE;
  in.mode = proto::kDir | 0700;
  fuse_attr_out out;
  ASSERT_EQ(fs->SetAttr(at(10), in, out), 0);
  settle();
  EXPECT_TRUE(known(20));
  EXPECT_FALSE(known(10));
  // A walk (first uses 1 to 8: the root, the fillers, d0 to d4) spreads from the root again,
  // deeper: a is not queued again.
  holdWatches();
  fillSlots(0);
  for (uint64_t d = 20; d <= 24; d++) use(d);
  use(1);
  EXPECT_THAT(queued(), Contains(117u));  // d7/s: the root spread again
  EXPECT_THAT(queued(), Not(Contains(10u)));
  g.release();
  settle();
  EXPECT_TRUE(known(117));
  EXPECT_FALSE(known(10));
  EXPECT_FALSE(everAsked(10));
}

TEST_F(ahead, FullQueueDropsRequestsWithoutWaiting) {
  // 34 directories of 128 subdirectories each: 4352 requests, more than 4096 queued plus the
  // five batches the dispatcher holds while the service holds four of them.
  constexpr uint64_t kDirs = 34, kSubs = 128;
  for (uint64_t i = 0; i < kDirs; i++) {
    uint64_t d = 10 + i;
    dir(1, "d" + std::to_string(i), d);
    for (uint64_t j = 0; j < kSubs; j++) dir(d, "s" + std::to_string(j), d * 1000 + j);
  }
  mount(config());
  use(1);
  settle();
  holdWatches();
  for (uint64_t d = 10; d < 15; d++) use(d);
  ASSERT_TRUE(g.waitIn(4));
  ASSERT_TRUE(util::Eventually([&] {
    std::lock_guard<std::mutex> l(fs->amu);
    return fs->aheadHeld;
  }));
  for (uint64_t d = 15; d < 10 + kDirs; d++) use(d);  // returns although the queue is full
  {
    std::lock_guard<std::mutex> l(fs->amu);
    EXPECT_EQ(fs->aheads.size(), FS::kAheadsMax);
  }
  g.release();
  settle();
  int loaded = 0;
  for (uint64_t i = 0; i < kDirs; i++)
    for (uint64_t j = 0; j < kSubs; j++) loaded += known((10 + i) * 1000 + j);
  EXPECT_EQ(loaded, static_cast<int>(FS::kAheadsMax + 5 * FS::kAheadBatch));
  std::lock_guard<std::mutex> l(g.mu);
  EXPECT_EQ(g.most, FS::kAheadFlying);
}

TEST_F(ahead, CloseEndsWithBatchesInFlight) {
  for (uint64_t i = 0; i < 200; i++) dir(1, "d" + std::to_string(i), 1000 + i);
  mount(config());
  holdWatches();
  use(1);
  ASSERT_TRUE(g.waitIn(FS::kAheadFlying));
  auto closed = std::async(std::launch::async, [&] { fs->Close(); });
  EXPECT_EQ(closed.wait_for(20s), std::future_status::ready);
  size_t calls = asked().size();
  g.release();
  closed.get();
  fs.reset();
  EXPECT_EQ(calls, static_cast<size_t>(FS::kAheadFlying));
  EXPECT_EQ(asked().size(), calls);  // no batch started once closing
}

}  // namespace
}  // namespace client
