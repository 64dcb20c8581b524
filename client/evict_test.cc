// Trimming the node table: a pass drops the children of idle directories, least recently used
// first, down to 90 % of the limit; directories in use keep their listings, and so does every
// directory above them; a dropped node the host still refers to comes back through its ghost
// with what the service lists now. The task makes a pass every 5 s, and sooner once the table
// holds more than twice the limit. The last case runs passes against lookups and walks
// (ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/ns_testing.h"

namespace client {
namespace {

using namespace std::chrono_literals;

struct evictFixture : nsFixture {
  // Lists `files` regular files in a new directory dir under parent.
  void tree(uint64_t parent, const std::string& name, uint64_t dir, int files) {
    drive.put(parent, name, dir, proto::kDir | 0755);
    for (int i = 0; i < files; i++)
      drive.put(dir, "f" + std::to_string(i), dir * 100 + i, proto::kReg | 0644);
  }
  void mountWith(int64_t maxNodes, util::Duration idle = {}) {
    Config c = config();
    c.MaxNodes = maxNodes;
    c.NodeIdle = idle;
    mount(std::move(c));
  }
  // Lists directory ino (a child of the root), as a lookup of its first file does.
  void list(uint64_t ino) {
    ASSERT_EQ(lookup(1, "d" + std::to_string(ino)), 0);
    ASSERT_EQ(lookup(ino, "f0"), 0);
  }
  // The service lists n more files in directory ino, from file number `from`; its poll tells
  // the mount, which lists the directory again at the next lookup.
  void grow(uint64_t ino, int from, int n) {
    for (int i = from; i < from + n; i++)
      drive.put(ino, "f" + std::to_string(i), ino * 100 + i, proto::kReg | 0644);
    drive.publish({ino});
    ASSERT_TRUE(drive.waitPolls(++polls));
    ASSERT_EQ(lookup(ino, "f0"), 0);
    ASSERT_TRUE(known(ino));
  }
  int polls = 1;  // the mount's polls so far: the first waits from the start
  struct passes {
    int64_t all, early, dropped;
  };
  passes counts() {
    std::lock_guard<std::mutex> l(fs->mu);
    return {fs->evictPasses, fs->evictEarly, fs->dropped};
  }
  // Gives the task, polling the test's clock every millisecond, time for a pass it should not
  // make.
  static void settle() { std::this_thread::sleep_for(50ms); }
  // One pass at the clock's time, as the task makes it.
  void pass() {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->evict(fs->mono());
  }
  bool known(uint64_t ino) {
    return withNode(ino, [](node* n) { return n && n->known; });
  }
  size_t tableSize() {
    std::lock_guard<std::mutex> l(fs->mu);
    return fs->nodes.size();
  }
};

using eviction = evictFixture;

TEST_F(eviction, PassDropsLeastRecentlyUsedDirectoriesDownToNinetyPercent) {
  // root + 3 directories + 30 files = 34 nodes; the limit 30 leaves 27 at most.
  for (uint64_t d : {10, 11, 12}) tree(1, "d" + std::to_string(d), d, 10);
  mountWith(30);
  // Used in the order 11, 10, 12, a second apart.
  for (uint64_t d : {11, 10, 12}) {
    ASSERT_EQ(lookup(d, "f0"), 0);
    clock.Advance(1s);
  }
  ASSERT_EQ(tableSize(), 34u);
  clock.Advance(31s);
  ASSERT_EQ(lookup(1, "d10"), 0);  // the root is in use
  pass();
  // Dropping the oldest one's ten children is enough.
  EXPECT_EQ(tableSize(), 24u);
  EXPECT_FALSE(known(11));
  EXPECT_TRUE(known(10));
  EXPECT_TRUE(known(12));
  // A dropped file the host looked up left a ghost; one it never looked up left nothing.
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_TRUE(fs->ghosts.count(1100));
  EXPECT_FALSE(fs->ghosts.count(1101));
  EXPECT_EQ(fs->dropped, 10);
}

TEST_F(eviction, IdleTimeIsThirtySecondsAtLeastAndNoPassBelowTheLimit) {
  tree(1, "d", 10, 5);
  mountWith(3);
  ASSERT_EQ(lookup(1, "d"), 0);
  ASSERT_EQ(lookup(10, "f0"), 0);
  clock.Advance(10s);  // NodeIdle 0 and TTL 1.5 s: the idle time is 30 s
  pass();
  EXPECT_TRUE(known(10));
  clock.Advance(21s);
  pass();
  EXPECT_FALSE(known(10));
  EXPECT_EQ(lookup(10, "f1"), 0) << "the directory comes back, listed again";
  EXPECT_TRUE(known(10));
}

// What keeps a directory: for case i, root -> a (10 + 2i) -> s (11 + 2i) -> f0..f2. Each case
// puts s or one of its files in use; then neither s nor the a above it is trimmed, while the
// last tree, not in use, is.
TEST_F(eviction, DirectoriesInUseAndThoseAboveThemAreKept) {
  struct kase {
    const char* what;
    std::function<void(evictFixture&, uint64_t s)> use;
  };
  auto onFile = [](std::function<void(node*)> f) {
    return [f](evictFixture& t, uint64_t s) { t.withNode(s * 100, [&](node* n) { f(n); }); };
  };
  std::vector<kase> cases = {
      {"an open file", onFile([](node* n) { n->opens++; })},
      {"a pinned file", onFile([](node* n) { n->pins++; })},
      {"a load in flight",
       [](evictFixture& t, uint64_t s) { t.withNode(s, [](node* n) { n->watching = true; }); }},
      {"a pending create", [](evictFixture& t, uint64_t s) { ASSERT_EQ(t.create(s, "new"), 0); }},
      {"a use within the idle time",
       [](evictFixture& t, uint64_t s) { ASSERT_EQ(t.lookup(s, "f1"), 0); }},
  };
  auto a = [](size_t i) { return 10 + 2 * i; };
  for (size_t i = 0; i <= cases.size(); i++) {
    tree(1, "a" + std::to_string(i), a(i), 0);
    tree(a(i), "s", a(i) + 1, 3);
  }
  mountWith(2);
  for (size_t i = 0; i <= cases.size(); i++) {
    ASSERT_EQ(lookup(1, "a" + std::to_string(i)), 0);
    ASSERT_EQ(lookup(a(i), "s"), 0);
    ASSERT_EQ(lookup(a(i) + 1, "f0"), 0);
  }
  clock.Advance(31s);
  for (size_t i = 0; i < cases.size(); i++) cases[i].use(*this, a(i) + 1);
  pass();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(known(a(i) + 1));
    EXPECT_TRUE(known(a(i)));
  }
  EXPECT_FALSE(known(a(cases.size()) + 1)) << "the tree not in use is trimmed";
}

TEST_F(eviction, GhostRevivedWithTheServicesNewAttributesAndNames) {
  tree(1, "a", 10, 2);
  mountWith(2);
  ASSERT_EQ(lookup(1, "a"), 0);
  ASSERT_EQ(lookup(10, "f0"), 0);
  ASSERT_EQ(lookup(10, "f0"), 0);  // two lookups held
  clock.Advance(31s);
  pass();
  ASSERT_FALSE(withNode(1000, [](node* n) { return n != nullptr; }));
  {
    std::lock_guard<std::mutex> l(fs->mu);
    ASSERT_TRUE(fs->ghosts.count(1000));
  }
  // Elsewhere: f0 grows and a new name appears.
  {
    std::lock_guard<std::mutex> l(drive.mu);
    proto::DirSnap& s = drive.dirs[10];
    s.Entries[0].Attr.Size = 99;
    s.Entries[0].Ver = 2;
    s.Changed++;
  }
  drive.put(10, "g", 1050, proto::kReg | 0644);

  fuse_attr_out a;
  ASSERT_EQ(getattr(1000, &a), 0);
  EXPECT_EQ(a.attr.ino, 1000u);
  EXPECT_EQ(a.attr.size, 99u);
  EXPECT_EQ(withNode(1000, [](node* n) { return n->kref; }), 2u);
  EXPECT_EQ(names(10).size(), 3u);
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_FALSE(fs->ghosts.count(1000));
}

TEST_F(eviction, ForgottenNodesLeaveNothingToRevive) {
  tree(1, "a", 10, 2);
  mountWith(2);
  ASSERT_EQ(lookup(1, "a"), 0);
  ASSERT_EQ(lookup(10, "f0"), 0);
  ASSERT_EQ(lookup(10, "f1"), 0);
  fs->Forget(1001, 1);  // f1: the host let go before the pass
  clock.Advance(31s);
  pass();
  fs->Forget(1000, 1);  // f0: after it, which ends its ghost
  EXPECT_EQ(getattr(1000), ESTALE);
  EXPECT_EQ(getattr(1001), ESTALE);
}

TEST_F(eviction, TaskRunsOnlyWithALimit) {
  tree(1, "a", 10, 3);
  mountWith(2);
  ASSERT_EQ(lookup(10, "f0"), 0);
  clock.Advance(40s);
  EXPECT_TRUE(util::Eventually([&] { return !known(10); }));
}

TEST_F(eviction, TaskDoesNotRunWithoutALimit) {
  tree(1, "a", 10, 3);
  mountWith(0);
  ASSERT_EQ(lookup(10, "f0"), 0);
  clock.Advance(40s);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->evict(fs->mono());  // no limit: nothing to do
  }
  EXPECT_TRUE(known(10));
}

// A table past twice the limit wakes the task before its 5 s turn; below that, the turn waits,
// and an early pass leaves it where it was.
TEST_F(eviction, TableOverTwiceTheLimitWakesTheTaskEarly) {
  tree(1, "d10", 10, 9);
  tree(1, "d11", 11, 9);
  // The limit 30: an early pass past 60 nodes; NodeIdle 1 s and TTL 1.5 s: idle after 1.5 s.
  mountWith(30, 1s);
  list(10);
  list(11);
  ASSERT_EQ(tableSize(), 21u);  // the root, 2 directories, 2 x 9 files
  clock.Advance(2s);            // d10 is idle from here on
  grow(11, 9, 30);
  ASSERT_EQ(tableSize(), 51u);
  settle();
  EXPECT_EQ(counts().all, 0) << "over the limit, not over twice it: no pass before the turn";
  grow(11, 39, 10);  // 61
  ASSERT_TRUE(util::Eventually([&] { return counts().all == 1; }));
  EXPECT_EQ(counts().early, 1);
  EXPECT_EQ(counts().dropped, 9) << "the idle directory's files; d11 is in use";
  EXPECT_FALSE(known(10));
  EXPECT_TRUE(known(11));

  clock.Advance(2900ms);  // 4.9 s after the mount
  settle();
  EXPECT_EQ(counts().all, 1);
  clock.Advance(100ms);
  ASSERT_TRUE(util::Eventually([&] { return counts().all == 2; }));
  EXPECT_EQ(counts().early, 1);
  // Idle by then: d11's 49 files, and then the root's two directories.
  EXPECT_EQ(counts().dropped, 9 + 49 + 2);
}

// A pass that finds everything in use leaves the table over twice the limit: the next early
// pass waits until the table has doubled from there, rather than following every listing.
TEST_F(eviction, TableNoPassCanTrimWakesTheTaskOnlyOnceItHasDoubled) {
  tree(1, "d10", 10, 9);
  mountWith(10, 1s);
  list(10);
  ASSERT_EQ(tableSize(), 11u);
  grow(10, 9, 10);  // 21, past 20
  ASSERT_TRUE(util::Eventually([&] { return counts().all == 1; }));
  EXPECT_EQ(counts().dropped, 0) << "nothing is idle";
  grow(10, 19, 20);  // 41, not past 42
  settle();
  EXPECT_EQ(counts().all, 1);
  grow(10, 39, 2);  // 43
  ASSERT_TRUE(util::Eventually([&] { return counts().all == 2; }));
  EXPECT_EQ(counts().early, 2);
  EXPECT_EQ(counts().dropped, 0);
}

TEST_F(eviction, PassesRaceWithLookupsAndWalks) {
  constexpr int kDirs = 8, kFiles = 20;
  for (int d = 0; d < kDirs; d++) tree(1, "d" + std::to_string(d), 10 + d, kFiles);
  mountWith(40);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto fail = [&](const char* what, int st) {
    failures++;
    ADD_FAILURE() << what << ": " << st;
  };
  // Passes that dropped nodes while the workers ran: the workers go on until a few have, so a
  // fast machine cannot finish the lookups before the first pass.
  std::atomic<int> dropping{0};
  std::thread trimmer([&] {
    while (!stop) {
      clock.Advance(31s);
      int64_t before;
      {
        std::lock_guard<std::mutex> l(fs->mu);
        before = fs->dropped;
      }
      pass();
      {
        std::lock_guard<std::mutex> l(fs->mu);
        if (fs->dropped > before) dropping++;
      }
      std::this_thread::yield();
    }
  });
  const auto until = std::chrono::steady_clock::now() + util::kWaitLimit;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200 || (dropping < 3 && std::chrono::steady_clock::now() < until); i++) {
        uint64_t d = inoOf(1, "d" + std::to_string((i + w) % kDirs));
        std::string f = "f" + std::to_string(i % kFiles);
        fuse_entry_out e;
        int st = d == 0 ? -1 : lookup(d, f, &e);
        if (st != 0) {
          fail("lookup", st);
          continue;
        }
        // Held by the host, so a pass leaves a ghost that brings the file back.
        if (st = getattr(e.nodeid); st != 0) fail("getattr", st);
        if (i % 7 == 0) {
          std::vector<Entry> es;
          if (st = fs->Entries(d, es); st != 0 || es.size() != kFiles) fail("entries", st);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  trimmer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(dropping.load(), 3) << "passes should have dropped nodes while the lookups ran";
}

}  // namespace
}  // namespace client
