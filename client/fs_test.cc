#include "client/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/testsvc.h"
#include "proto/records.h"
#include "util/testing.h"
#include "wire/tree.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using answer = testService::answer;

constexpr int64_t MiB = int64_t{1} << 20;

// A service that greets every mount as client 42 of the drive "home" (ID 77), served by
// instance 7, lists an empty root, holds the mount's first poll until the test ends, and
// answers every other call with an empty 200.
struct mountFixture : ::testing::Test {
  testService svc;
  recorder rec;
  std::vector<util::Duration>& sleeps = rec.sleeps;
  std::vector<std::string>& lines = rec.lines;
  heldPolls polls;

  answer standard(const testService::call& c) {
    if (c.method == "Hello")
      return testService::ok(proto::HelloResp{.Client = 42, .Drive = "home", .ID = 77}, 7);
    if (c.method == "Watch") {
      proto::WatchResp root;
      root.Dirs.emplace_back().Dir = 1;
      return testService::ok(root);
    }
    if (c.method == "Poll") return polls.hold();
    return answer{};
  }
  void SetUp() override {
    svc.handle([this](const testService::call& c) { return standard(c); });
  }
  void TearDown() override { polls.release(); }
  Config config() {
    Config c;
    c.Server = svc.url();
    c.Token = "tok";
    c.Label = "laptop";
    c.CacheMax = 1024 * MiB;
    rec.attach(c);
    return c;
  }
  std::unique_ptr<FS> mount(Config c) {
    auto r = New(std::move(c));
    EXPECT_TRUE(r.ok()) << r.err.text();
    return std::move(r.value);
  }
  // The names of the fields present in a record's stream.
  static std::vector<std::string> fieldsOf(const std::string& body) {
    wire::Tree t;
    EXPECT_TRUE(wire::ReadTree(body, t).ok());
    return t.value.names;
  }
};

using lifecycle = mountFixture;

TEST_F(lifecycle, GreetsThenSaysGoodbye) {
  auto fs = mount(config());
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->String(), "drive");
  EXPECT_EQ(fs->Drive(), "home");
  EXPECT_EQ(fs->driveID, 77);
  EXPECT_EQ(fs->num.load(), 42u);
  EXPECT_EQ(fs->old, 42u);
  fs->Close();

  auto calls = svc.calls();
  std::erase_if(calls, [](const auto& c) { return c.method == "Watch" || c.method == "Poll"; });
  ASSERT_EQ(calls.size(), 2u);
  const auto& hello = calls[0];
  EXPECT_EQ(hello.method, "Hello");
  EXPECT_FALSE(hello.has("x-drive-client"));
  EXPECT_FALSE(hello.has("x-drive-instance"));
  // A new mount asks for client 0, which the encoding leaves out.
  EXPECT_THAT(fieldsOf(hello.body), ElementsAre("Label"));
  proto::HelloReq req;
  ASSERT_TRUE(wire::Decode(hello.body, req).ok());
  EXPECT_EQ(req.Label, "laptop");

  const auto& bye = calls[1];
  EXPECT_EQ(bye.method, "Bye");
  EXPECT_EQ(bye.header("x-drive-client"), "42");
  EXPECT_EQ(bye.header("x-drive-instance"), "7");
  EXPECT_TRUE(fieldsOf(bye.body).empty());
  EXPECT_EQ(bye.body, wire::Encode(proto::Empty{}));
  // No refused changes: nothing to say.
  EXPECT_TRUE(lines.empty());
}

TEST_F(lifecycle, CloseReportsRefusedChanges) {
  Config c = config();
  c.CacheDir = ::testing::TempDir() + "close-conflicts";
  auto fs = mount(c);
  {
    std::lock_guard<std::mutex> l(fs->mu);
    fs->conflicts = 3;
  }
  fs->Close();
  EXPECT_THAT(lines, ElementsAre("drive: 3 changes were refused by the service; see " + c.CacheDir +
                                 "/conflicts.log"));
  std::lock_guard<std::mutex> l(fs->mu);
  EXPECT_TRUE(fs->closing);
}

TEST_F(lifecycle, FailedGoodbyeIsIgnored) {
  auto fs = mount(config());
  svc.handle([](const auto&) { return testService::status(503, "down"); });
  fs->Close();
  EXPECT_EQ(svc.calls("Bye").size(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(lines.empty());
}

// Defaults that New applies, and the read-ahead window that the cache's size allows.
struct defaultsCase {
  const char* name;
  int uploads, downloads, readAhead;
  int64_t window, cacheMax;
  int wantUploads, wantDownloads, wantReadAhead;
  int64_t wantWindow;
};

class defaults : public mountFixture, public ::testing::WithParamInterface<defaultsCase> {};

TEST_P(defaults, AreApplied) {
  const defaultsCase& k = GetParam();
  Config c = config();
  c.Uploads = k.uploads;
  c.Downloads = k.downloads;
  c.ReadAhead = k.readAhead;
  c.UploadWindow = k.window;
  c.CacheMax = k.cacheMax;
  auto fs = mount(c);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->conf.Uploads, k.wantUploads);
  EXPECT_EQ(fs->conf.Downloads, k.wantDownloads);
  EXPECT_EQ(fs->conf.ReadAhead, k.wantReadAhead);
  EXPECT_EQ(fs->conf.UploadWindow, k.wantWindow);
  fs->Close();
}

INSTANTIATE_TEST_SUITE_P(
    config, defaults,
    ::testing::Values(
        defaultsCase{"unset", 0, -3, 0, 0, 1024 * MiB, 16, 16, 32, 256 * MiB},
        defaultsCase{"kept", 4, 2, 8, 64 * MiB, 1024 * MiB, 4, 2, 8, 64 * MiB},
        defaultsCase{"window_capped_by_cache", 0, 0, 32, 0, 64 * MiB, 16, 16, 2, 256 * MiB},
        defaultsCase{"cache_too_small", 0, 0, 32, 0, 16 * MiB, 16, 16, -1, 256 * MiB},
        defaultsCase{"cache_just_big_enough", 0, 0, 0, 0, 32 * MiB, 16, 16, 1, 256 * MiB},
        defaultsCase{"disabled_stays_disabled", 0, 0, -1, 0, 1024 * MiB, 16, 16, -1, 256 * MiB}),
    [](const auto& i) { return std::string(i.param.name); });

using failedStart = mountFixture;

TEST_F(failedStart, ServiceDownFailsWithItsOneTransportError) {
  deadAddress dead;
  Config c = config();
  c.Server = dead.url();
  auto r = New(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.As<rpcError>(), nullptr);
  EXPECT_FALSE(r.err.text().empty());
  EXPECT_TRUE(sleeps.empty());  // nothing retried
}

TEST_F(failedStart, RefusedGreetingIsNotRetried) {
  svc.push(testService::status(500, "broken"));
  auto r = New(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "Hello: 500 Internal Server Error: broken");
  EXPECT_EQ(svc.calls().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(failedStart, NoInstanceForTheDrive) {
  svc.handle([](const auto&) { return testService::status(421, "", 3); });
  auto r = New(config());
  EXPECT_EQ(r.err.text(), "Hello: the service has no instance for this drive yet");
  EXPECT_EQ(svc.calls().size(), 9u);
}

TEST_F(failedStart, UndecodableGreeting) {
  svc.push(testService::raw("not a stream"));
  auto r = New(config());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.err.As<rpcError>(), nullptr);
}

// The mount's threads: all of them end with the mount.
using tasks = mountFixture;

TEST_F(tasks, CloseEndsAPausedTask) {
  Config c = config();
  c.sleep = nullptr;  // the real, interruptible pause
  auto fs = mount(c);
  std::atomic<int> turns{0};
  fs->go([&] {
    while (fs->pause(1h)) turns++;
  });
  fs->Close();  // returns only once the task has ended
  EXPECT_EQ(turns.load(), 0);
  EXPECT_TRUE(fs->tasks.empty());
  // Nothing starts once the tasks are ended.
  bool ran = false;
  fs->go([&] { ran = true; });
  EXPECT_TRUE(fs->tasks.empty());
  EXPECT_FALSE(ran);
}

TEST_F(tasks, WakersRunAtTheEnd) {
  auto fs = mount(config());
  std::promise<void> woken;
  fs->onEnd([&] { woken.set_value(); });
  auto wakes = woken.get_future();
  fs->go([&] { (void)util::Ready(wakes); });
  fs.reset();  // the destructor ends the tasks as Close would
  EXPECT_TRUE(util::Ready(wakes, std::chrono::milliseconds(0)));
}

TEST_F(tasks, FinishedTasksDoNotPileUp) {
  auto fs = mount(config());
  size_t longLived;  // the mount's own loops (sender, poll, invalidation delivery ...)
  {
    std::lock_guard<std::mutex> l(fs->taskMu);
    longLived = fs->tasks.size();
  }
  for (int i = 0; i < 200; i++) {
    std::promise<void> done;
    auto f = done.get_future();
    fs->go([&done] { done.set_value(); });
    ASSERT_TRUE(util::Ready(f));
  }
  std::lock_guard<std::mutex> l(fs->taskMu);
  // The long-lived loops and the last few, whose threads may not have marked themselves done
  // yet; not the 200 started here.
  EXPECT_LE(fs->tasks.size(), longLived + 10);
}

// Threads that finished a task wait for the next one; a task handed out never waits for a
// busy thread. Each round's tasks hold their threads until all of them run at once, and the
// next round begins once the threads wait again, so that it is handed to them (and to new
// ones where it is larger): a task queued for a thread that was not in fact waiting would
// hold its round up for good.
TEST_F(tasks, EveryTaskRunsAtOnceOnAWaitingOrNewThread) {
  auto fs = mount(config());
  for (int round : {4, 9, 2, 12, 12}) {
    SCOPED_TRACE(round);
    std::atomic<int> running{0}, ran{0};
    std::promise<void> all;
    std::shared_future<void> together = all.get_future().share();
    for (int i = 0; i < round; i++)
      ASSERT_TRUE(fs->go([&, together] {
        if (++running == round) all.set_value();
        together.wait();
        ran++;
      }));
    ASSERT_TRUE(util::Ready(together));
    ASSERT_TRUE(util::Eventually([&] {
      std::lock_guard<std::mutex> l(fs->taskMu);
      return ran.load() == round && fs->waiting.size() >= size_t(round);
    }));
  }
}

TEST_F(tasks, EndingCancelsACallInFlight) {
  Config c = config();
  c.sleep = nullptr;
  auto fs = mount(c);
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  svc.handle([&arrived, released, this](const auto& c) {
    if (c.method != "Watch") return standard(c);  // the mount's own poll
    arrived.set_value();
    released.wait();
    return answer{};
  });
  util::Error got;
  fs->go([&] { got = fs->rpc("Watch", proto::WatchReq{}); });
  if (!util::Ready(arrived.get_future())) {
    release.set_value();
    FAIL() << "the call never reached the service";
  }
  fs->endTasks();  // the call is cancelled, and rpc does not try again
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(svc.calls("Watch").size(), 2u);  // the root's load, then this call
  release.set_value();
}

TEST_F(tasks, RetryingCallEndsWithTheMount) {
  Config c = config();
  c.sleep = nullptr;
  auto fs = mount(c);
  std::promise<void> retried;
  std::atomic<int> n{0};
  svc.handle([&](const auto&) {
    if (++n == 2) retried.set_value();
    return testService::status(503, "busy");
  });
  util::Error got;
  fs->go([&] { got = fs->rpc("Commit", proto::CommitReq{}); });
  ASSERT_TRUE(util::Ready(retried.get_future())) << "the call was not tried again";
  // Cuts the pause (or the attempt in flight) short: the call gives up with its last failure
  // instead of retrying for ever, so the task can be joined.
  fs->endTasks();
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace client
