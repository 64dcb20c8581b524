// The change feed with several clients: held polls woken by another client's commit, many
// polls held at once while commits go on, the end of a hold, positions that give Resync, and a
// stop that answers held polls.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "service/service.h"
#include "service/test_client.h"
#include "util/testing.h"

namespace service {
namespace {

using namespace std::chrono_literals;

Settings hold(util::Duration d) {
  Settings s;
  s.pollHold = d;
  return s;
}

proto::PollResp poll(TestClient& c, const proto::Pos& pos) {
  return c.Call<proto::PollResp>("Poll", proto::PollReq{pos});
}

TEST(Feed, AHeldPollIsWokenByAnotherClientsCommit) {
  TestService svc(hold(30s));
  TestClient a(svc.url(), svc.token()), b(svc.url(), svc.token());
  a.Hello();
  b.Hello();
  uint64_t ino = b.Alloc().Start;
  proto::PollResp first = poll(a, {});
  ASSERT_TRUE(first.Resync) << "a first poll has no position";
  ASSERT_FALSE(first.Pos.Epoch.empty());

  auto held = std::async(std::launch::async, [&] { return poll(a, first.Pos); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout) << "nothing changed yet";
  ASSERT_TRUE(b.Commit({NewFile("f", ino)}).Refused.empty());
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  proto::PollResp r = held.get();
  EXPECT_FALSE(r.Resync);
  EXPECT_EQ(std::set<uint64_t>(r.Changed.begin(), r.Changed.end()), (std::set<uint64_t>{1, ino}));
  EXPECT_GT(r.Pos.Seq, first.Pos.Seq);
  EXPECT_EQ(r.Usage.Files, 1u);

  // From the new position nothing is pending; an answered position gives the same changes.
  auto again = poll(a, first.Pos);
  EXPECT_EQ(again.Changed, r.Changed);
}

TEST(Feed, AHoldEndsWithNoChangesAndTheSamePosition) {
  TestService svc(hold(100ms));
  TestClient a(svc.url(), svc.token());
  a.Hello();
  proto::Pos pos = poll(a, {}).Pos;
  proto::PollResp r = poll(a, pos);
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(r.Resync);
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_EQ(r.Pos, pos);
}

TEST(Feed, PositionsItCannotAnswerGiveResync) {
  Settings s = hold(50ms);
  s.feedAge = 1ns;  // a sweep drops every row
  TestService svc(s);
  TestClient a(svc.url(), svc.token());
  a.Hello();
  uint64_t ino = a.Alloc().Start;
  proto::Pos pos = poll(a, {}).Pos;
  ASSERT_TRUE(a.Commit({NewFile("f", ino)}).Refused.empty());

  proto::Pos other = pos;
  other.Epoch = "another database";
  EXPECT_TRUE(poll(a, other).Resync);
  proto::Pos ahead = pos;
  ahead.Seq += 1000;
  EXPECT_TRUE(poll(a, ahead).Resync);
  proto::Pos drive = pos;
  drive.At++;
  EXPECT_TRUE(poll(a, drive).Resync);

  svc.server().Sweep();
  proto::PollResp r = poll(a, pos);
  EXPECT_TRUE(r.Resync) << "the rows after this position are gone";
  EXPECT_FALSE(poll(a, r.Pos).Resync);
}

// The fault setting of the tests: the next polls are answered at once with Resync and the
// feed's head, whatever position they bring; then polls are held and answered as before.
TEST(Feed, InjectedResyncAnswersTheNextPolls) {
  TestService svc(hold(30s));
  TestClient a(svc.url(), svc.token()), b(svc.url(), svc.token());
  a.Hello();
  b.Hello();
  const uint64_t ino = b.Alloc().Start;
  const proto::Pos pos = poll(a, {}).Pos;
  Faults f;
  f.resyncPolls = 2;
  svc.server().SetFaults(f);
  for (int i = 0; i < 2; i++) {
    proto::PollResp r = poll(a, pos);  // would be held for 30 s without the fault
    EXPECT_TRUE(r.Resync) << i;
    EXPECT_EQ(r.Pos, pos) << "the head: nothing changed";
  }
  auto held = std::async(std::launch::async, [&] { return poll(a, pos); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout) << "held again after two";
  ASSERT_TRUE(b.Commit({NewFile("f", ino)}).Refused.empty());
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(held.get().Resync);
}

TEST(Feed, TwoHundredHeldPollsWhileCommitsGoOn) {
  TestService svc(hold(20s));
  TestClient w(svc.url(), svc.token());
  w.Hello();
  uint64_t ino = w.Alloc().Start;
  proto::Pos start = poll(w, {}).Pos;
  constexpr int kPollers = 200, kCommits = 5;

  std::atomic<int> waiting{0};
  std::vector<std::future<std::set<uint64_t>>> seen;
  for (int i = 0; i < kPollers; i++) {
    seen.push_back(std::async(std::launch::async, [&] {
      TestClient c(svc.url(), svc.token());
      std::set<uint64_t> got;
      proto::Pos pos = start;
      waiting++;
      while (got.size() < kCommits + 1) {  // the files and the root
        proto::PollResp r = poll(c, pos);
        if (c.status != 200 || r.Resync) break;
        got.insert(r.Changed.begin(), r.Changed.end());
        pos = r.Pos;
      }
      return got;
    }));
  }
  ASSERT_TRUE(util::Eventually([&] { return waiting.load() >= kPollers; }));
  for (int i = 0; i < kCommits; i++) {
    auto r = w.Commit({NewFile("f" + std::to_string(i), ino + i)});
    ASSERT_EQ(w.status, 200) << w.text;
    ASSERT_TRUE(r.Refused.empty());
  }
  std::set<uint64_t> want = {1};
  for (int i = 0; i < kCommits; i++) want.insert(ino + i);
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(f.get(), want);
  }
}

TEST(Feed, ConcurrentCommitsOfManyClientsAllLand) {
  TestService svc(hold(50ms));
  constexpr int kClients = 8, kBatches = 20;
  std::vector<std::future<int>> merges;
  for (int i = 0; i < kClients; i++) {
    merges.push_back(std::async(std::launch::async, [&, i] {
      TestClient c(svc.url(), svc.token());
      c.Hello();
      uint64_t ino = c.Alloc().Start;
      int merged = 0;
      for (int b = 0; b < kBatches; b++) {
        // Every client also makes the same file: one makes it, the others merge into it.
        auto r = c.Commit({NewFile("c" + std::to_string(i) + "-" + std::to_string(b), ino + 2 * b),
                           NewFile("shared", ino + 2 * b + 1)});
        if (c.status != 200 || !r.Refused.empty()) return -1;
        merged += static_cast<int>(r.Merged.size());
      }
      return merged;
    }));
  }
  int total = 0;
  for (auto& m : merges) {
    int n = m.get();
    ASSERT_GE(n, 0);
    total += n;
  }
  EXPECT_EQ(total, kClients * kBatches - 1);
  TestClient c(svc.url(), svc.token());
  c.Hello();
  EXPECT_EQ(c.Watch(1).Entries.size(), size_t{kClients * kBatches + 1});
}

TEST(Feed, StoppingAnswersHeldPolls) {
  TestService svc(hold(60s));
  TestClient a(svc.url(), svc.token());
  a.Hello();
  proto::Pos pos = poll(a, {}).Pos;
  auto held = std::async(std::launch::async, [&] { return poll(a, pos); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  svc.server().Stop();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get().Changed.empty());
}

}  // namespace
}  // namespace service
