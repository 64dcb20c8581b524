// The journal at the start and the end of a mount: a fresh journal stamped with the greeting's
// numbers, a previous journal with operations put aside whole with the blocks it names, and
// Close committing everything logged before it says goodbye.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/testsvc.h"
#include "wire/wire.h"

namespace client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A service that greets the mount as client 42 of drive `id`, lists an empty root, reserves
// inode numbers from 1000, accepts every commit and holds the poll until the test ends.
struct startFixture : ::testing::Test {
  testService svc;
  recorder rec;
  int64_t id = 77;
  std::string dir;
  std::mutex holdMu;
  std::condition_variable holdCond;
  bool released = false;

  void SetUp() override {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = ::testing::TempDir() + "journal-start-" + t->name();
    std::filesystem::remove_all(dir);
    svc.handle([this](const testService::call& c) {
      if (c.method == "Hello")
        return testService::ok(proto::HelloResp{.Client = 42, .Drive = "home", .ID = id});
      if (c.method == "Watch") {
        proto::WatchResp w;
        w.Dirs.emplace_back().Dir = 1;
        return testService::ok(w);
      }
      if (c.method == "Alloc") return testService::ok(proto::AllocResp{.Start = 1000, .N = 100});
      if (c.method == "Commit") return testService::ok(proto::CommitResp{});
      if (c.method == "Poll") {
        std::unique_lock<std::mutex> l(holdMu);
        holdCond.wait(l, [this] { return released; });
        return testService::ok(proto::PollResp{});
      }
      return testService::answer{};
    });
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(holdMu);
      released = true;
    }
    holdCond.notify_all();
    std::filesystem::remove_all(dir);
  }
  Config config() {
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.CacheDir = dir;
    c.CacheMax = int64_t{256} << 20;
    rec.attach(c);
    return c;
  }
  std::vector<proto::jrec> records(const std::string& path) {
    std::vector<proto::jrec> out;
    std::string data = slurp(path);
    size_t off = 0;
    jframes fr([&](char* buf, size_t n) -> util::Result<size_t> {
      size_t k = std::min(n, data.size() - off);
      std::copy_n(data.data() + off, k, buf);
      off += k;
      return k;
    });
    while (fr.next()) {
      proto::jrec r;
      if (!wire::Decode(fr.payload(), r).ok()) break;
      out.push_back(std::move(r));
    }
    return out;
  }
  // What a mount numbered 5 of drive 77 left: batch 3, flushed 10, two entries whose blocks
  // blk/5/1 (staged, not stored) and blk/5/2 (stored) it names.
  void leavePreviousJournal() {
    journal old(dir);
    proto::jrec h;
    h.Client = 5;
    h.Drive = 77;
    h.Flushed = 10;
    h.Batch = 3;
    h.Blks = 4096;
    old.begin(h, {});
    for (uint64_t k = 1; k <= 2; k++) {
      proto::jop o;
      o.Op.Kind = proto::kWrite;
      o.Op.Ino = 100 + k;
      o.Blks.push_back(proto::jblock{0, "blk/5/" + std::to_string(k), 5, {}, 0});
      o.Objs.push_back(proto::Object{"blk/5/" + std::to_string(k), 5});
      old.op(10 + k, o);
    }
    proto::jrec stored;
    stored.Kind = proto::kJStored;
    stored.Key = "blk/5/2";
    old.add(stored);
    auto c = newCache(dir + "/objects", 77, int64_t{64} << 20);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value->stage("blk/5/1", "hello"));
    ASSERT_TRUE(c.value->syncStaged());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(rec.mu);
    return rec.lines;
  }
};

TEST_F(startFixture, FreshMountBeginsAJournalStampedWithItsNumbers) {
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  auto rs = records(dir + "/log/journal");
  ASSERT_THAT(rs, ::testing::SizeIs(1));
  EXPECT_EQ(rs[0].Kind, proto::kJHeader);
  EXPECT_EQ(rs[0].Client, 42u);
  EXPECT_EQ(rs[0].Drive, 77);
  EXPECT_EQ(rs[0].Flushed, 0u);
  EXPECT_EQ(rs[0].Batch, 0u);
  r.value->Close();
}

TEST_F(startFixture, PreviousJournalWithOperationsIsPutAsideAndItsStagedBlockKept) {
  leavePreviousJournal();
  const std::string before = slurp(dir + "/log/journal");
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  FS& fs = *r.value;

  // Put aside byte for byte; a fresh journal under the new number took its place.
  EXPECT_EQ(slurp(dir + "/log/journal.unsent-c5-b3-10"), before);
  auto rs = records(dir + "/log/journal");
  ASSERT_THAT(rs, ::testing::SizeIs(1));
  EXPECT_EQ(rs[0].Client, 42u);
  // The staged block the journal still needs stays staged; nothing of it is sent.
  EXPECT_TRUE(fs.cache->holds("blk/5/1"));
  EXPECT_EQ(fs.cache->stagedBlock("blk/5/1").value, "hello");
  proto::HelloReq hello;
  ASSERT_TRUE(wire::Decode(svc.calls("Hello").at(0).body, hello).ok());
  EXPECT_EQ(hello.Client, 0u) << "counters under the old number are not known";
  EXPECT_THAT(lines(),
              Contains(HasSubstr("left 2 changes that are not sent; they are kept in " + dir +
                                 "/log/journal.unsent-c5-b3-10, with the 1 blocks")));
  fs.Close();
  EXPECT_TRUE(svc.calls("Commit").empty());
}

TEST_F(startFixture, AnotherDriveMovesTheBlocksBesideThePutAsideJournal) {
  id = 78;
  leavePreviousJournal();
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  const std::string blocks = dir + "/log/journal.unsent-c5-b3-10.blocks";
  EXPECT_TRUE(std::filesystem::exists(dir + "/log/journal.unsent-c5-b3-10"));
  // In the cache's file form: the bytes, then their checksum.
  EXPECT_EQ(slurp(blocks + "/blk_5_1").substr(0, 5), "hello");
  EXPECT_FALSE(std::filesystem::exists(blocks + "/blk_5_2")) << "stored: not needed";
  EXPECT_FALSE(std::filesystem::exists(dir + "/objects/d77"));
  r.value->Close();
}

TEST_F(startFixture, JournalWithoutOperationsIsBegunAnew) {
  {
    journal old(dir);
    proto::jrec h;
    h.Client = 5;
    h.Drive = 77;
    h.Flushed = 10;
    old.begin(h, {});
  }
  auto r = New(config());
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_FALSE(std::filesystem::exists(dir + "/log/journal.unsent-c5-b0-10"));
  EXPECT_EQ(records(dir + "/log/journal").at(0).Client, 42u);
  r.value->Close();
}

TEST_F(startFixture, AJournalThatCannotBePutAsideStopsTheMount) {
  leavePreviousJournal();
  // A directory with content where the journal would go.
  std::filesystem::create_directories(dir + "/log/journal.unsent-c5-b3-10/x");
  auto r = New(config());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err.text(), HasSubstr("the log of the mount before this one cannot be sent, and it "
                                      "cannot be set aside with the blocks it names ("));
  EXPECT_THAT(r.err.text(), HasSubstr("They are in " + dir));
  EXPECT_TRUE(std::filesystem::exists(dir + "/log/journal")) << "left where it was";
}

TEST_F(startFixture, CloseCommitsEveryLoggedChangeBeforeGoodbye) {
  Config c = config();
  c.Interval = std::chrono::hours(1);  // only Close makes the sender send
  auto r = New(c);
  ASSERT_TRUE(r.ok()) << r.err.text();
  FS& fs = *r.value;
  fuse_in_header h;
  h.nodeid = 1;
  fuse_mkdir_in in;
  in.mode = 0755;
  fuse_entry_out out;
  ASSERT_EQ(fs.Mkdir(h, in, "d", out), 0);
  ASSERT_EQ(fs.Mkdir(h, in, "e", out), 0);
  fs.Close();

  std::vector<std::string> order;
  for (const auto& call : svc.calls())
    if (call.method == "Commit" || call.method == "Bye") order.push_back(call.method);
  EXPECT_THAT(order, ElementsAre("Commit", "Bye"));
  proto::CommitReq req;
  ASSERT_TRUE(wire::Decode(svc.calls("Commit").at(0).body, req).ok());
  ASSERT_THAT(req.Ops, ::testing::SizeIs(2));
  EXPECT_EQ(req.Ops[0].Name, "d");
  EXPECT_EQ(req.Ops[1].Name, "e");
  auto rs = records(dir + "/log/journal");
  EXPECT_EQ(rs.back().Kind, proto::kJFlushed);
  EXPECT_EQ(rs.back().Flushed, 2u);
}

}  // namespace
}  // namespace client
