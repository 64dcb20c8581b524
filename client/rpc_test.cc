/*
 * Drives the service calls of FS, from a single post up to the endless retry of rpc, against a
 * scripted HTTP service, and checks both what goes over the wire and what the caller gets back. A
 * test scripts answers with push or handle, makes a call through fs, then reads the recorded
 * requests, pauses and log lines. Where nothing is scripted, the tests rely on the service
 * answering with success, which is how a retry loop ends. Most suites are aliases of one fixture,
 * so they differ in name only. Settings are fixed when the FS is made, so a test that needs others
 * builds a new FS before its first call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/fs.h"
#include "client/testsvc.h"
#include "proto/records.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using answer = testService::answer;

// An FS that talks to a scripted service, with the pauses and log lines recorded instead of
// slept and printed. It is made without New, so no Hello has been sent: num is 0.
struct rpcFixture : ::testing::Test {
  // Member order matters: the two references below bind to rec, so rec must come first, and fs
  // comes last so that it is destroyed while the service and the recorder it was configured with
  // still exist.
  testService svc;
  recorder rec;
  std::vector<util::Duration>& sleeps = rec.sleeps;
  std::vector<std::string>& lines = rec.lines;
  std::unique_ptr<FS> fs;

  // Gives a fresh configuration each time; a test edits its copy and hands it to make, which
  // replaces the FS and with it the client number, the pin and the remembered token.
  Config config() {
    Config c;
    c.Server = svc.url();
    c.Token = "secret-token";
    rec.attach(c);
    return c;
  }
  void make(Config c) { fs = std::make_unique<FS>(std::move(c)); }
  void SetUp() override { make(config()); }
};

using headers = rpcFixture;

TEST_F(headers, CredentialsAndRoutingOnlyOnceKnown) {
  ASSERT_TRUE(fs->rpc1("Alloc", proto::Empty{}).ok());
  // Both values are set by hand in place of a Hello and an earlier answer. Zero means unknown to
  // post, which then leaves the header out.
  fs->num.store(42);
  fs->inst.store(7);
  ASSERT_TRUE(fs->rpc1("Alloc", proto::Empty{}).ok());

  auto calls = svc.calls("Alloc");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(c.header("x-drive-proto"), "4");
  }
  // Before Hello and without a pin, neither routing header is sent.
  EXPECT_FALSE(calls[0].has("x-drive-client"));
  EXPECT_FALSE(calls[0].has("x-drive-instance"));
  EXPECT_EQ(calls[1].header("x-drive-client"), "42");
  EXPECT_EQ(calls[1].header("x-drive-instance"), "7");
}

// post asks the gate before it builds headers or sends, and hands back the gate's own error, so
// the service must have seen no call at all.
TEST_F(headers, GateErrorStopsTheRequest) {
  util::Error closed = util::Error::New("gate closed");
  Config c = config();
  c.Gate = [closed] { return closed; };
  make(c);
  FS::posted r = fs->post("Alloc", "");
  EXPECT_TRUE(r.err.Is(closed));
  EXPECT_TRUE(svc.calls().empty());
}

// The instance pin after one exchange. `race` stands for a newer answer that replaced the pin
// while this request was in flight (0: none).
struct pinCase {
  // Becomes the last part of the test name, hence letters, digits and underscores only.
  const char* name;
  uint32_t sent;  // the pin the request carries
  answer ans;
  uint32_t race;
  uint32_t want;
  // Whether post tells post1 to try again at another instance; this takes a 421 that carries a
  // usable number.
  bool elsewhere;
};

class instancePin : public rpcFixture, public ::testing::WithParamInterface<pinCase> {};

TEST_P(instancePin, ChangesOnlyByTheRules) {
  const pinCase& k = GetParam();
  fs->inst.store(k.sent);
  svc.handle([&](const testService::call& c) {
    EXPECT_EQ(c.header("x-drive-instance"), k.sent ? std::to_string(k.sent) : "");
    // Runs while post is still waiting for its answer, after it has copied the old pin. With 5
    // sent and 9 stored here, the exchange that expects 5 fails and 9 stays.
    if (k.race) fs->inst.store(k.race);
    return k.ans;
  });
  FS::posted r = fs->post("Watch", "");
  EXPECT_EQ(r.elsewhere, k.elsewhere);
  EXPECT_EQ(fs->inst.load(), k.want);
}

// A 200 or a 5xx changes the pin only if it is still the one sent: 5 becomes 7 or 0, but a newer 9
// survives. A 421 with a number stores it unconditionally, so 3 replaces even 9. A number such as
// "7x" is not wholly decimal, parses as 0 and counts as absent.
INSTANTIATE_TEST_SUITE_P(
    answers, instancePin,
    ::testing::Values(
        pinCase{"ok_pins", 0, testService::ok(proto::Empty{}, 7), 0, 7, false},
        pinCase{"ok_moves_pin", 5, testService::ok(proto::Empty{}, 7), 0, 7, false},
        pinCase{"ok_without_number_keeps", 5, testService::ok(proto::Empty{}), 0, 5, false},
        pinCase{"ok_keeps_newer_pin", 5, testService::ok(proto::Empty{}, 7), 9, 9, false},
        pinCase{"elsewhere_installs", 5, testService::status(421, "", 3), 0, 3, true},
        pinCase{"elsewhere_installs_over_newer", 5, testService::status(421, "", 3), 9, 3, true},
        pinCase{"elsewhere_without_number_keeps", 5, testService::status(421, "moved"), 0, 5,
                false},
        pinCase{"unavailable_clears", 5, testService::status(503), 0, 0, false},
        pinCase{"unavailable_keeps_newer_pin", 5, testService::status(503), 9, 9, false},
        pinCase{"not_found_keeps", 5, testService::status(404), 0, 5, false},
        pinCase{"garbled_number_keeps", 5, answer{200, "", {{"X-Drive-Instance", "7x"}}}, 0, 5,
                false}),
    [](const auto& i) { return std::string(i.param.name); });

// With no HTTP answer there is no status, so the error is not an rpcError; rpc relies on that to
// treat it as transient. The pin goes from 5 to 0, so that the next request is not tied to an
// instance that may be gone.
TEST_F(headers, TransportFailureClearsThePinItSent) {
  deadAddress dead;
  Config c = config();
  c.Server = dead.url();
  make(c);
  fs->inst.store(5);
  FS::posted r = fs->post("Watch", "");
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.As<rpcError>(), nullptr);
  EXPECT_EQ(fs->inst.load(), 0u);
}

using elsewhere = rpcFixture;

// Each 421 moves the pin, and the next request carries it: none, then 3, then 4. post1 pauses only
// from its second redirect on, for 1 x 100 ms here.
TEST_F(elsewhere, FollowsTheNamedInstance) {
  svc.push(testService::status(421, "", 3));
  svc.push(testService::status(421, "", 4));
  svc.push(testService::ok(proto::AllocResp{.Start = 100, .N = 100}));
  proto::AllocResp out;
  ASSERT_TRUE(fs->rpc1("Alloc", proto::Empty{}, &out).ok());
  EXPECT_EQ(out.Start, 100u);
  auto calls = svc.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].has("x-drive-instance"));
  EXPECT_EQ(calls[1].header("x-drive-instance"), "3");
  EXPECT_EQ(calls[2].header("x-drive-instance"), "4");
  // The first two attempts follow each other at once.
  EXPECT_THAT(sleeps, ElementsAre(100ms));
}

// Attempts 0 to 8 are made. Attempt 0 is followed without a pause, attempts 1 to 7 pause for their
// index times 100 ms, and attempt 8 gives up before pausing, which leaves seven pauses for nine
// calls.
TEST_F(elsewhere, NineAnswersEndTheCall) {
  svc.handle([](const auto&) { return testService::status(421, "", 3); });
  util::Result<std::string> r = fs->post1("Watch", "", false);
  EXPECT_EQ(r.err.text(), "Watch: the service has no instance for this drive yet");
  EXPECT_EQ(svc.calls().size(), 9u);
  EXPECT_THAT(sleeps, ElementsAre(100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms));
}

// Running out of redirects yields a plain error without a status, so rpc takes it as transient and
// starts a new round; the tenth call gets the default success.
TEST_F(elsewhere, RpcRetriesAfterNineAnswers) {
  for (int i = 0; i < 9; i++) svc.push(testService::status(421, "", 3));
  ASSERT_TRUE(fs->rpc("Alloc", proto::Empty{}).ok());
  EXPECT_EQ(svc.calls().size(), 10u);
  EXPECT_THAT(lines, ElementsAre("drive: Alloc: Alloc: the service has no instance for this "
                                 "drive yet; retrying"));
}

using refusal = rpcFixture;

TEST_F(refusal, TextNamesMethodStatusAndTrimmedBody) {
  svc.push(testService::status(403, "  not yours\n"));
  util::Error e = fs->rpc("Commit", proto::CommitReq{});
  EXPECT_EQ(e.text(), "Commit: 403 Forbidden: not yours");
  const rpcError* re = e.As<rpcError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code, 403);
  EXPECT_EQ(re->msg, e.text());
}

// Answers below 500 that rpc gives back at once, without a pause or a second attempt.
struct finalCase {
  const char* name;
  answer ans;
  // Whether a token file is configured. It makes a 401 worth retrying unless the text says
  // "unknown client"; other codes below 500 stay final either way.
  bool tokenFile;
};

class refusedForGood : public rpcFixture, public ::testing::WithParamInterface<finalCase> {};

TEST_P(refusedForGood, IsNotRetried) {
  const finalCase& k = GetParam();
  Config c = config();
  std::string path = ::testing::TempDir() + "/token-" + k.name;
  if (k.tokenFile) {
    std::ofstream(path) << "file-token\n";
    c.TokenFile = path;
  }
  make(c);
  // The same answer comes back every time, so if rpc took it for transient, the call would keep
  // retrying instead of returning.
  svc.handle([&](const auto&) { return k.ans; });
  util::Error e = fs->rpc("Commit", proto::CommitReq{});
  ASSERT_NE(e.As<rpcError>(), nullptr);
  EXPECT_EQ(e.As<rpcError>()->code, k.ans.status);
  EXPECT_EQ(svc.calls().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(lines.empty());
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    answers, refusedForGood,
    ::testing::Values(finalCase{"bad_request", testService::status(400, "no"), false},
                      finalCase{"not_found", testService::status(404), true},
                      finalCase{"conflict", testService::status(409), false},
                      finalCase{"elsewhere_without_number", testService::status(421), false},
                      finalCase{"unauthorized_without_file", testService::status(401), false},
                      finalCase{"unknown_client", testService::status(401, "unknown client 9"),
                                true}),
    [](const auto& i) { return std::string(i.param.name); });

using retries = rpcFixture;

// Failures are counted from 0 to 24, and those at 0, 10 and 20 are logged, hence three lines. The
// pause after 3200 ms would be 6400 ms and is capped at 5 s, which fills the remaining 18 places.
TEST_F(retries, PausesDoubleToFiveSecondsAndLogEveryTenth) {
  for (int i = 0; i < 25; i++) svc.push(testService::status(503, "busy"));
  ASSERT_TRUE(fs->rpc("Commit", proto::CommitReq{}).ok());
  EXPECT_EQ(svc.calls().size(), 26u);
  std::vector<util::Duration> want = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  want.resize(25, 5s);
  EXPECT_EQ(sleeps, want);
  std::string line = "drive: Commit: Commit: 503 Service Unavailable: busy; retrying";
  EXPECT_THAT(lines, ElementsAre(line, line, line));
}

// Four attempts but three calls: the gate stops the first before anything is sent, then come a
// 500, an undecodable body and a success. Only the first failure is logged, so the line names the
// gate.
TEST_F(retries, TransientFailuresOfEveryKind) {
  util::Error closed = util::Error::New("gate closed");
  int gates = 0;
  Config c = config();
  c.Gate = [&] { return gates++ == 0 ? closed : util::Error(); };
  make(c);
  svc.push(testService::status(500));
  svc.push(testService::raw("not a stream"));  // cannot be decoded
  svc.push(testService::ok(proto::AllocResp{.Start = 1, .N = 2}));
  proto::AllocResp out;
  ASSERT_TRUE(fs->rpc("Alloc", proto::Empty{}, &out).ok());
  EXPECT_EQ(out.N, 2u);
  EXPECT_EQ(svc.calls().size(), 3u);
  EXPECT_THAT(sleeps, ElementsAre(50ms, 100ms, 200ms));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "drive: Alloc: gate closed; retrying");
}

TEST_F(retries, ServiceDownIsRetried) {
  deadAddress dead;
  Config c = config();
  c.Server = dead.url();
  int n = 0;
  // The third pause brings the service up.
  c.sleep = [&](util::Duration) {
    if (++n == 3) fs->conf.Server = svc.url();
  };
  make(c);
  ASSERT_TRUE(fs->rpc("Alloc", proto::Empty{}).ok());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(svc.calls().size(), 1u);
}

TEST_F(retries, OneAttemptThroughRpc1) {
  svc.push(testService::status(503));
  util::Error e = fs->rpc1("Watch", proto::WatchReq{});
  ASSERT_NE(e.As<rpcError>(), nullptr);
  EXPECT_EQ(e.As<rpcError>()->code, 503);
  EXPECT_EQ(svc.calls().size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

// Without an output value there is no decoder and the body is left unread, so garbage passes. With
// one, the decoding error comes back without a status, which is why rpc would retry it.
TEST_F(retries, Rpc1DecodesOnlyWhenAsked) {
  svc.handle([](const auto&) { return testService::raw("garbage"); });
  EXPECT_TRUE(fs->rpc1("Bye", proto::Empty{}).ok());
  proto::AllocResp out;
  util::Error e = fs->rpc1("Alloc", proto::Empty{}, &out);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.As<rpcError>(), nullptr);
}

// Measured on the real clock, and only from below, since a busy machine can make the call take
// longer.
TEST_F(retries, Rpc1WaitsTheConfiguredDelay) {
  Config c = config();
  c.RPCDelay = 30ms;
  make(c);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fs->rpc1("Alloc", proto::Empty{}).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The token file: re-read for every request, trimmed, and the last good token kept while the
// file is missing or empty.
struct tokenFile : rpcFixture {
  // Named after the running test, so that tests do not share a file.
  std::string path = ::testing::TempDir() + "/token-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  void write(const std::string& s) { std::ofstream(path, std::ios::trunc) << s; }
  void TearDown() override { std::remove(path.c_str()); }
  // Sets the path but does not create the file, so each test starts with the file missing.
  void SetUp() override {
    Config c = config();
    c.TokenFile = path;
    make(c);
  }
};

TEST_F(tokenFile, RenewedTokenIsPickedUpByTheRetry) {
  write("old\n");
  svc.handle([&](const testService::call& c) {
    if (c.header("authorization") == "Bearer new") return testService::ok(proto::Empty{});
    // Another program renews the token while the service refuses the old one.
    write("new\n");
    return testService::status(401, "token expired");
  });
  ASSERT_TRUE(fs->rpc("Commit", proto::CommitReq{}).ok());
  auto calls = svc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer old");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer new");
  EXPECT_THAT(sleeps, ElementsAre(50ms));
}

TEST_F(tokenFile, MissingOrEmptyFileKeepsTheLastGoodToken) {
  EXPECT_EQ(fs->token(), "secret-token");  // the file was never read with content
  write("  first\r\n");
  EXPECT_EQ(fs->token(), "first");
  // Trims to nothing, so the remembered token stays. A missing file has the same effect: once a
  // token has been read, token() does not fall back to the configured one.
  write(" \n");
  EXPECT_EQ(fs->token(), "first");
  std::remove(path.c_str());
  EXPECT_EQ(fs->token(), "first");
}

// The logged text is made from the method, the status and the answer's body, not from the
// request's headers. Three failures give one line because only every tenth is logged, starting
// with the first.
TEST_F(tokenFile, TokenNeverAppearsInALogLine) {
  write("file-secret\n");
  for (int i = 0; i < 3; i++) svc.push(testService::status(401, "expired"));
  ASSERT_TRUE(fs->rpc("Commit", proto::CommitReq{}).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], Not(HasSubstr("file-secret")));
  EXPECT_EQ(lines[0], "drive: Commit: Commit: 401 Unauthorized: expired; retrying");
}

}  // namespace
}  // namespace client
