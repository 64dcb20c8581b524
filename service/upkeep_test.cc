// What the maintenance pass keeps in order besides the objects: the report of live and
// unreferenced objects (in the log and on request) and the rows of idle client numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "service/db.h"
#include "service/service.h"
#include "service/test_client.h"
#include "util/log.h"

namespace service {
namespace {

using namespace std::chrono_literals;

proto::Op createFile(uint64_t ino, const std::string& name, const std::string& key, int32_t len) {
  proto::Op op;
  op.Kind = proto::kCreate;
  op.Dir = 1;
  op.Name = name;
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.Attr.Size = static_cast<uint64_t>(len);
  op.New = 1;
  if (!key.empty()) op.Blocks = {{0, key, 0, len}};
  return op;
}

// Lines of the service's log, and a wait for one that holds every one of some texts.
class Lines {
 public:
  util::Logger log{[this](std::string_view l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(l);
    cond_.notify_all();
  }};
  std::string WaitFor(const std::vector<std::string>& parts) {
    std::unique_lock<std::mutex> g(mu_);
    std::string found;
    cond_.wait_for(g, 10s, [&] {
      // Only lines written from now on: a report written before the change may still match.
      for (size_t i = from_; i < lines_.size(); i++)
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
              return lines_[i].find(p) != std::string::npos;
            }))
          return !(found = lines_[i]).empty();
      return false;
    });
    return found;
  }
  // Lines written so far are not looked at by the next WaitFor.
  void Skip() {
    std::lock_guard<std::mutex> g(mu_);
    from_ = lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<std::string> lines_;
  size_t from_ = 0;
};

class Upkeep : public ::testing::Test {
 protected:
  Settings settings() {
    Settings s;
    s.clock = &clock;
    s.log = &lines.log;
    s.statsEvery = 20ms;  // the daily report, many times a second
    return s;
  }
  void SetUp() override { ASSERT_NE(c.Hello(), 0u); }
  // The client numbers that have a row, read from the service's database.
  std::set<uint32_t> rows() {
    auto conn = db::Conn::Open(MetadataDB(svc.dir(), svc.db()), false);
    EXPECT_TRUE(conn.ok()) << conn.err.text();
    std::set<uint32_t> out;
    if (!conn.ok()) return out;
    db::Query q(*conn.value, "SELECT num FROM clients WHERE drive = ?");
    q.Args(svc.drive());
    while (q.Next()) out.insert(static_cast<uint32_t>(q.U(0)));
    return out;
  }

  util::FakeClock clock{util::RealClock().Now()};
  Lines lines;
  TestService svc{settings()};
  TestClient c{svc.url(), svc.token()};
};

TEST_F(Upkeep, LiveAndGarbageObjectsAreReportedWithWhenTheSweepRemovesThem) {
  const uint64_t ino = c.Alloc().Start;
  ASSERT_EQ(c.Put("blk/1/1", "kept"), 201);
  ASSERT_EQ(c.Put("blk/1/2", "dropped"), 201);
  ASSERT_EQ(c.Put("blk/1/3", "superseded"), 201);
  ASSERT_TRUE(
      c.Commit({createFile(ino, "f", "blk/1/1", 4), createFile(ino + 1, "g", "blk/1/3", 10)})
          .Refused.empty());
  proto::Op rewrite = createFile(ino + 1, "g", "", 0);
  rewrite.Kind = proto::kWrite;
  rewrite.Base = 1;
  rewrite.New = 2;
  rewrite.Trunc = true;  // the file is emptied: its block's object is no longer named
  ASSERT_TRUE(c.Commit({rewrite}).Refused.empty());
  const std::string drive = "drive " + std::to_string(svc.drive()) + " \"Drive\"";

  // On request, from the database and the store, knowing nothing of the running sweeps.
  auto report = DriveStatsReport(svc.settings(), 0);
  ASSERT_TRUE(report.ok()) << report.err.text();
  ASSERT_EQ(report.value.size(), 3u);
  EXPECT_EQ(report.value[0], drive + ": 2 files of 4 B");
  EXPECT_EQ(report.value[1], "  live: 1 object of 4 B named by the committed versions");
  EXPECT_EQ(
      report.value[2].rfind("  garbage: 2 objects of 17 B awaiting the sweep, all gone by ", 0), 0u)
      << report.value[2];
  EXPECT_NE(report.value[2].find("sweeps every 1h0m0s"), std::string::npos) << report.value[2];
  EXPECT_FALSE(DriveStatsReport(svc.settings(), svc.drive() ^ 1).ok()) << "no such drive";

  // In the log, with the next sweep's time: nothing is due before both grace periods passed.
  EXPECT_NE(lines.WaitFor({"serve: " + drive, "live: 1 object of 4 B", "garbage: 2 objects of 17 B",
                           "0 objects of 0 B of them at the next"}),
            "");
  clock.Advance(2h + 1min);
  EXPECT_EQ(svc.server().Sweep(), 0) << "seen unreferenced only now";
  clock.Advance(2h + 1min);
  ASSERT_EQ(c.http.Get("/o/blk/1/3", {{"Authorization", "Bearer " + c.token}})->status, 200);
  lines.Skip();
  EXPECT_NE(lines.WaitFor({"garbage: 2 objects of 17 B", "1 object of 7 B of them at the next"}),
            "")
      << "the read one waits a grace period after its read";
  EXPECT_EQ(svc.server().Sweep(), 1);
  ASSERT_TRUE(svc.server().RemoveObject(svc.drive(), "blk/1/1"));
  lines.Skip();
  EXPECT_NE(lines.WaitFor({"live: 0 objects of 0 B", "missing: 1 object named by the committed",
                           "garbage: 1 object of 10 B"}),
            "");
}

TEST_F(Upkeep, IdleClientNumbersWithNothingPendingAreTrimmedAndKeptWhenTheyComeBack) {
  TestClient committed(svc.url(), svc.token()), uploading(svc.url(), svc.token()),
      idle(svc.url(), svc.token());
  for (TestClient* t : {&committed, &uploading, &idle}) ASSERT_NE(t->Hello(), 0u);
  const uint64_t ino = committed.Alloc().Start;
  ASSERT_TRUE(committed.Commit({createFile(ino, "f", "", 0)}).Refused.empty());
  const std::string held = "blk/" + std::to_string(uploading.client) + "/1";
  ASSERT_EQ(uploading.Put(held, "not committed yet"), 201);
  const std::set<uint32_t> all = {c.client, committed.client, uploading.client, idle.client};
  ASSERT_EQ(rows(), all);

  clock.Advance(24h * 29);
  c.Alloc();  // c keeps being used
  svc.server().Sweep();
  EXPECT_EQ(rows(), all) << "nothing is idle for 30 days yet";
  clock.Advance(24h * 2);
  svc.server().Sweep();
  EXPECT_EQ(rows(), (std::set<uint32_t>{c.client, committed.client, uploading.client}))
      << "a stored answer and an upload are pending; a use a day ago counts";
  EXPECT_NE(lines.WaitFor({"1 client numbers unused for 720h0m0s with nothing pending"}), "");

  // The trimmed number comes back: its calls are served under it, and it has a row again.
  const uint64_t back = idle.Alloc().Start;
  EXPECT_EQ(idle.status, 200) << idle.text;
  EXPECT_TRUE(idle.Commit({createFile(back, "g", "", 0)}).Refused.empty());
  EXPECT_EQ(rows().count(idle.client), 1u);
  EXPECT_NE(lines.WaitFor({"client " + std::to_string(idle.client), "keeps its number"}), "");

  // Stored answers go after 90 days, an upload no batch named after the grace period: then those
  // numbers are trimmed too, and a greeting asking for one keeps it.
  clock.Advance(24h * 60);
  svc.server().Sweep();  // the upload is seen unreferenced
  clock.Advance(3h);
  svc.server().Sweep();
  EXPECT_EQ(rows(), (std::set<uint32_t>{idle.client})) << "its answer is younger";
  TestClient again(svc.url(), svc.token());
  EXPECT_EQ(again.Hello(uploading.client), uploading.client);
  EXPECT_EQ(rows(), (std::set<uint32_t>{uploading.client, idle.client}));

  // A number this drive never gave out is still refused.
  TestClient stranger(svc.url(), svc.token());
  stranger.client = 999;
  stranger.Alloc();
  EXPECT_EQ(stranger.status, 401);
  EXPECT_NE(stranger.text.find("unknown client 999"), std::string::npos) << stranger.text;
  stranger.client = 0;
  EXPECT_EQ(stranger.Hello(999), idle.client + 1) << "a new number, never an old one";
}

TEST_F(Upkeep, OnlyClientNumbersInUseAreHeldInMemoryAndAForgottenOneIsServedAndNoted) {
  std::vector<std::unique_ptr<TestClient>> quiet;
  for (int i = 0; i < 3; i++) {
    quiet.push_back(std::make_unique<TestClient>(svc.url(), svc.token()));
    ASSERT_NE(quiet.back()->Hello(), 0u);
  }
  EXPECT_EQ(svc.server().ClientsHeld(), 4u);
  clock.Advance(1h);
  c.Alloc();
  svc.server().Sweep();
  EXPECT_EQ(svc.server().ClientsHeld(), 1u) << "the greeted numbers unused since were forgotten";

  // A forgotten number is served from its row and held again; its use is written as any other.
  TestClient& back = *quiet[0];
  back.Alloc();
  EXPECT_EQ(back.status, 200) << back.text;
  EXPECT_EQ(svc.server().ClientsHeld(), 2u);
  svc.server().Sweep();
  EXPECT_EQ(svc.server().ClientsHeld(), 1u) << "only it was used since the last pass";
  svc.server().Sweep();
  EXPECT_EQ(svc.server().ClientsHeld(), 0u) << "nothing used since the last pass";
  EXPECT_EQ(rows().size(), 4u) << "forgetting a number keeps its row";

  // 30 days after the greetings, the numbers whose last use was written an hour later stay.
  clock.Advance(24h * 30 - 30min);
  svc.server().Sweep();
  EXPECT_EQ(rows(), (std::set<uint32_t>{c.client, back.client}));
}

}  // namespace
}  // namespace service
