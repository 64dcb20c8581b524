// Namespace operations recording from several threads while the sender commits, with answers
// that refuse and renumber, so that folding, journaling, throttling, settling, renumbering and
// the conflict log run against each other. Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "client/fs.h"
#include "client/testsvc.h"
#include "wire/wire.h"

namespace client {
namespace {

TEST(logConcurrency, RecordersAndTheSenderTogether) {
  const std::string dir = ::testing::TempDir() + "log-concurrency";
  std::filesystem::remove_all(dir);
  testService svc;
  heldPolls polls;
  // Alloc hands out numbers 16 at a time, so the first range is 1000 to 1015 and the next starts
  // at 1016. A renumbered create gets 1'000'000 more than it had, far above what 240 directories
  // can use up.
  std::atomic<uint64_t> nextIno{1000};
  std::atomic<int> commits{0}, ops{0};
  svc.handle([&](const testService::call& c) {
    if (c.method == "Hello")
      return testService::ok(proto::HelloResp{.Client = 3, .Drive = "d", .ID = 5});
    if (c.method == "Watch") {
      proto::WatchResp w;
      w.Dirs.emplace_back().Dir = 1;
      return testService::ok(w);
    }
    if (c.method == "Alloc")
      return testService::ok(proto::AllocResp{.Start = nextIno.fetch_add(16), .N = 16});
    if (c.method == "Commit") {
      proto::CommitReq req;
      if (!wire::Decode(c.body, req).ok()) return testService::status(400, "bad body");
      int n = ++commits;
      ops += static_cast<int>(req.Ops.size());
      proto::CommitResp r;
      // Commits 3, 6, 9 and so on refuse their first operation, and every fourth answer renumbers
      // the first create in its batch. Commit 12 does both, to the same operation if a create
      // leads the batch.
      if (n % 3 == 0 && !req.Ops.empty()) r.Refused.push_back({0, "not now"});
      if (n % 4 == 0)
        for (size_t i = 0; i < req.Ops.size(); i++)
          if (req.Ops[i].Kind == proto::kCreate) {
            r.Merged.push_back({static_cast<int32_t>(i), req.Ops[i].Ino + 1'000'000});
            break;
          }
      return testService::ok(r);
    }
    if (c.method == "Poll") return polls.hold();
    return testService::answer{};
  });

  recorder rec;
  Config c;
  c.Server = svc.url();
  c.Token = "tok";
  c.CacheDir = dir;
  c.CacheMax = int64_t{64} << 20;
  // The short interval lets commits overlap the recording; few large batches might never reach the
  // third or fourth commit.
  c.Interval = std::chrono::milliseconds(1);
  rec.attach(c);
  auto r = New(c);
  ASSERT_TRUE(r.ok()) << r.err.text();
  FS& fs = *r.value;

  constexpr int kThreads = 4, kRounds = 60;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      fuse_in_header root;
      root.nodeid = 1;
      for (int i = 0; i < kRounds; i++) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        fuse_mkdir_in mk;
        mk.mode = 0755;
        fuse_entry_out e;
        // Statuses vary: a refusal marks the root stale and its reload forgets names.
        if (fs.Mkdir(root, mk, name, e) != 0) continue;
        fuse_in_header h;
        h.nodeid = e.nodeid;
        fuse_setattr_in sa;
        sa.valid = FATTR_MODE;
        sa.mode = 0700;
        fuse_attr_out ao;
        // Whether a chmod folds or gets an entry of its own depends on how far the sender has
        // come, so the status and the log's shape are left unchecked here.
        fs.SetAttr(h, sa, ao);
        sa.mode = 0750;
        fs.SetAttr(h, sa, ao);
        fuse_rename2_in rn;
        rn.newdir = 1;
        fs.Rename(root, rn, name, name + "-r");
        if (i % 2) fs.Rmdir(root, name + "-r");
        // Rounds 0, 10, 20 and so on wait for all that any thread has logged so far, which makes
        // waitFlushed callers overlap with recorders.
        if (i % 10 == 0) fs.waitFlushed(fs.logTail());
        fs.Status();
      }
    });
  }
  for (auto& t : ts) t.join();
  fuse_in_header root;
  root.nodeid = 1;
  // This must follow the joins: the checks below need a log that nobody adds to any more.
  fs.FsyncDir(root, fuse_fsync_in{});
  {
    std::lock_guard<std::mutex> l(fs.mu);
    EXPECT_TRUE(fs.pending.empty());
    EXPECT_EQ(fs.flushed, fs.tail);
    EXPECT_EQ(fs.pendBytes, 0);
    EXPECT_EQ(fs.pendCreates, 0);
    EXPECT_EQ(fs.sending, 0);
    // Each finished entry must have given back its counts on names and nodes, also when it was
    // refused or renumbered.
    EXPECT_TRUE(fs.nodes.find(1)->d->pendNames.empty());
    fs.nodes.each([](uint64_t, node* n) { EXPECT_EQ(n->pend, 0) << n->name; });
    EXPECT_GT(fs.conflicts, 0);
  }
  EXPECT_GT(commits.load(), 1);
  EXPECT_GT(ops.load(), 0);
  polls.release();
  fs.Close();
  // The file system goes before its cache directory is removed.
  r.value.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace client
