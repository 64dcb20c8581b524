// The journal at the start and the end of a mount: a fresh journal stamped with the greeting's
// numbers, and Close committing everything logged before it says goodbye. (What becomes of a
// previous journal with operations is recover_test's.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/testsvc.h"
#include "util/testing.h"
#include "wire/wire.h"

namespace client {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A service that greets the mount as client 42 of drive `id`, lists an empty root, reserves
// inode numbers from 1000, accepts every commit and holds the poll until the test ends.
struct startFixture : ::testing::Test {
  testService svc;
  recorder rec;
  int64_t id = 77;
  std::string dir;
  heldPolls polls;

  void SetUp() override {
    dir = util::testFolder("journal-start");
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
      if (c.method == "Poll") return polls.hold();
      return testService::answer{};
    });
  }
  void TearDown() override {
    polls.release();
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
    std::string data = util::FileText(path);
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
