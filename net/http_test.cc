// Tests of the HTTP client against in-process servers on 127.0.0.1 and ports the system chose.
#include "net/http.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "net/http_testing.h"
#include "util/testing.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::RawServer;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// Echoes a request: the body back, the method and every header as "X-Got-<name>".
void Echo(TestServer& srv) {
  // Both the handler and the routes hold srv by reference, so it must outlive them. HEAD needs no
  // route of its own, because httplib answers it through the GET handlers.
  auto echo = [&srv](const httplib::Request& q, httplib::Response& a) {
    srv.Saw(q);
    a.set_header("X-Got-Method", q.method);
    for (auto& [k, v] : q.headers) a.set_header("X-Got-" + k, v);
    a.set_content(q.body, "application/octet-stream");
  };
  srv->Get("/echo", echo);
  srv->Post("/echo", echo);
  srv->Put("/echo", echo);
  srv->Patch("/echo", echo);
  srv->Delete("/echo", echo);
}

// Sends "hello" of a 10-byte body, then holds the rest until the server's gate opens.
void Stall(TestServer& srv) {
  // The provider declares 10 bytes. Its first call, at offset 0, writes 5; the next call comes at
  // offset 5, blocks on the gate and then returns false, which ends the transfer. A client
  // therefore holds the headers and half a body for as long as the gate is shut.
  srv->Get("/stall", [&srv](const httplib::Request&, httplib::Response& a) {
    a.set_content_provider(10, "text/plain", [&srv](size_t off, size_t, httplib::DataSink& sink) {
      if (off == 0) return sink.write("hello", 5);
      srv.gate.Wait();
      return false;
    });
  });
}

// Tells an absent header from one with an empty value, which Response::Header cannot do because it
// returns an empty string for both.
bool Has(const Response& a, const std::string& name) {
  for (auto& [k, v] : a.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

Request Req(std::string url, std::string method = "GET", std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A port on 127.0.0.1 where nothing listens.
int DeadPort() {
  // The return value is computed before s is destroyed, so the port is read while the server still
  // exists and is given up on the way out.
  RawServer s("");
  return s.port();
}

TEST(Client, RequestsArriveAsSentAndAnswersComeBack) {
  TestServer srv;
  Echo(srv);
  srv.Start();
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end
  // after "a".
  std::string binary("a\0b\r\nc", 6);
  const std::string large(size_t{3} << 20, 'o');  // sent in larger pieces
  struct Case {
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool byRef = false;  // the body given as bodyRef, not copied into the request
  } cases[] = {
      {"GET", "", {{"X-Drive-Proto", "4"}}},
      {"POST", "request record", {{"Authorization", "Bearer t0k"}, {"X-Drive-Client", "7"}}},
      {"POST", "", {}},
      {"PUT", binary, {{"If-None-Match", "*"}, {"Content-Type", "application/x-obj"}}},
      {"PATCH", "p", {{"X-Drive-Instance", "12"}}},
      {"DELETE", "", {}},
      {"HEAD", "", {{"X-Drive-Proto", "4"}}},
      {"PUT", binary, {}, true},
      {"PUT", large, {}, true},
      {"POST", "record", {}, true},
  };
  // One client serves the whole table, so a method, header or body mode left over from one request
  // would show in the next, as in the PUT that follows the HEAD.
  Client c;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method + (tc.byRef ? " by reference" : "") + " of " +
                 std::to_string(tc.body.size()));
    Request r;
    r.method = tc.method;
    r.url = srv.Url("/echo");
    r.headers = tc.headers;
    if (tc.byRef) {
      // Body() prefers a non-empty bodyRef, so this decoy must never come back in the echo.
      // bodyRef is only a view, and tc.body outlives the call to Do.
      r.body = "not sent";
      r.bodyRef = tc.body;
    } else {
      r.body = tc.body;
    }
    auto res = c.Do(r);
    ASSERT_TRUE(res.ok()) << res.err.text();
    const Response& a = res.value;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.statusText, "200 OK");
    EXPECT_EQ(a.Header("x-got-method"), tc.method);
    bool typed = false;
    for (auto& [k, v] : tc.headers) {
      EXPECT_EQ(a.Header("X-Got-" + k), v) << k;
      // The comparison is case-sensitive, so a table entry has to spell the name exactly like this
      // to count as typed.
      typed = typed || k == "Content-Type";
    }
    // A HEAD answer carries the headers of a GET but no body, so only the status and header checks
    // above apply to it.
    if (tc.method == "HEAD") {
      EXPECT_EQ(a.body, "");
      continue;
    }
    EXPECT_EQ(a.body, tc.body);
    // The GET and DELETE cases have no body and need not announce a length. An empty POST must
    // still send "0".
    if (tc.method != "GET" && tc.method != "DELETE") {
      EXPECT_EQ(a.Header("X-Got-Content-Length"), std::to_string(tc.body.size()));
    }
    // libcurl adds Expect: 100-continue to large uploads by itself, which costs a wait before the
    // body goes out. The 3 MiB case would show it.
    EXPECT_FALSE(Has(a, "X-Got-Expect"));            // no 100-continue round trip
    // libcurl labels a POST body as form data by default. The header may arrive only in the case
    // that supplies one.
    EXPECT_EQ(Has(a, "X-Got-Content-Type"), typed);  // none made up
  }
}

TEST(Client, AHeaderWithAnEmptyValueIsSent) {
  RawServer s("HTTP/1.1 204 No Content\r\n\r\n");
  Client c;
  // libcurl takes a custom header written as "Name:" with nothing after it as an order to drop
  // that header, so an empty value needs separate treatment in the client.
  ASSERT_TRUE(c.Do(Req(s.Url("/"), "GET", "", {{"X-Empty", ""}})).ok());
  ASSERT_EQ(s.Heads().size(), 1u);
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(s.Heads()[0].find("\r\nX-Empty:"), std::string::npos) << s.Heads()[0];
}

TEST(Client, StatusTextTakesThePhraseOfTheStatusLineElseTheStandardOne) {
  struct Case {
    std::string line;
    int status;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 421 Elsewhere Today", 421, "421 Elsewhere Today"},
      {"HTTP/1.1 503", 503, "503 Service Unavailable"},
      {"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.1 299", 299, "299"},
  };
  Client c;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    RawServer s(tc.line + "\r\nX-Drive-Instance: 3\r\nContent-Length: 4\r\n\r\nbody");
    auto res = c.Do(Req(s.Url("/c/Poll")));
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(res.value.status, tc.status);
    // The 421 line has a non-standard phrase, which must win over the standard one. Both 503 lines
    // lack a phrase and get the standard one. 299 has neither, so the text is the bare number with
    // no trailing space.
    EXPECT_EQ(res.value.statusText, tc.text);
    EXPECT_EQ(res.value.Header("x-drive-instance"), "3");
    EXPECT_EQ(res.value.body, "body");
  }
  EXPECT_EQ(ReasonPhrase(412), "Precondition Failed");
  EXPECT_EQ(ReasonPhrase(299), "");
}

TEST(Client, SequentialRequestsReuseOneConnection) {
  TestServer srv;
  Echo(srv);
  srv.Start();
  Client c;
  std::set<int> sockets;
  Request r = Req(srv.Url("/echo"), "POST", "x");
  r.onConnection = [&](int fd) { sockets.insert(fd); };
  for (int i = 0; i < 1000; i++) {
    auto res = c.Do(r);
    ASSERT_TRUE(res.ok()) << i << ": " << res.err.text();
    ASSERT_EQ(res.value.body, "x");
  }
  // The socket set alone would not prove reuse, since the system may hand a closed descriptor's
  // number out again. The connection counts of both sides settle it.
  EXPECT_EQ(c.Opened(), 1);
  EXPECT_EQ(srv.Connections(), 1u);
  ASSERT_EQ(sockets.size(), 1u);  // the hook is told of reused connections too
  EXPECT_GE(*sockets.begin(), 0);
}

TEST(Client, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  RawServer s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Options o;
  o.idleTimeout = 100ms;
  Client c(o);
  ASSERT_TRUE(c.Do(Req(s.Url("/a"))).ok());
  // Follows at once, well inside the 100 ms, and so finds the first connection still open.
  ASSERT_TRUE(c.Do(Req(s.Url("/b"))).ok());
  EXPECT_EQ(c.Opened(), 1);
  // No request is running here, so the close has to come from the client's own upkeep and not from
  // a later call to Do. It happens in the background, hence the polling.
  EXPECT_TRUE(util::Eventually([&] { return s.Closed() != 0; }));
  EXPECT_EQ(s.Closed(), 1);  // closed by the client while nobody asked for it
  ASSERT_TRUE(c.Do(Req(s.Url("/c"))).ok());
  EXPECT_EQ(c.Opened(), 2);
}

TEST(Client, TimeLimitsCoverTheWholeBody) {
  struct Case {
    const char* name;
    util::Duration deadline, timeout;
  } cases[] = {
      {"deadline", 300ms, 0s},
      {"client time-out", 0s, 300ms},
      {"the shorter of both", 30s, 300ms},
  };
  TestServer srv;
  Stall(srv);
  srv.Start();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The overall time-out is fixed when a client is built, so each case needs its own.
    Options o;
    o.timeout = tc.timeout;
    Client c(o);
    int64_t got = 0;
    Request r = Req(srv.Url("/stall"));
    r.deadline = tc.deadline;
    r.progress = [&](const Progress& p) {
      got = p.received;
      return true;
    };
    auto start = Clock::now();
    auto res = c.Do(r);
    auto took = Clock::now() - start;
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.err.Is(ErrTimeout)) << res.err.text();
    EXPECT_FALSE(res.err.Is(ErrCanceled));
    EXPECT_EQ(got, 5);  // the headers and part of the body had come
    // The 10 ms below the limit allow for timer rounding. The upper bound is far under the 30 s
    // deadline of the last case, which shows that the shorter limit took effect.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Client, CancelFromAnotherThreadEndsAStalledRequestPromptly) {
  TestServer srv;
  Stall(srv);
  Echo(srv);
  srv.Start();
  Client c;
  Request r = Req(srv.Url("/stall"));
  r.cancel = std::make_shared<Cancel>();
  auto start = Clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    r.cancel->Raise();
  });
  auto res = c.Do(r);
  auto took = Clock::now() - start;
  // The join must precede the ASSERT below: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  raiser.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.err.Is(ErrCanceled)) << res.err.text();
  EXPECT_LT(took, 2s);  // the stall itself lasts until the test ends

  // Raised before the request: nothing is sent.
  Request r2 = Req(srv.Url("/echo"));
  // A Cancel has no way back once raised, so this request starts out canceled.
  r2.cancel = r.cancel;
  auto res2 = c.Do(r2);
  EXPECT_TRUE(res2.err.Is(ErrCanceled));
  // The /stall handler does not call Saw, so the first request leaves this count at zero and only
  // an /echo request that got through would raise it.
  EXPECT_EQ(srv.Connections(), 0u);
}

TEST(Client, ProgressSeesBothDirectionsAndTheSocketAndMayAbort) {
  TestServer srv;
  Echo(srv);
  srv.Start();
  Client c;
  const std::string body(1 << 20, 'b');
  // Neither a valid socket nor the -1 that Progress uses for an unknown one, so the check below
  // proves that the hook ran.
  int hooked = -2;
  Progress last;
  std::set<int> sockets;
  Request r = Req(srv.Url("/echo"), "PUT", body);
  r.onConnection = [&](int fd) { hooked = fd; };
  r.progress = [&](const Progress& p) {
    last = p;
    // Calls made before the connection is known report -1 and are left out.
    if (p.socket >= 0) sockets.insert(p.socket);
    return true;
  };
  auto res = c.Do(r);
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.value.body, body);
  // Holds only if progress is called once more after the last byte has moved in each direction,
  // since last keeps just the latest call.
  EXPECT_EQ(last.sent, int64_t{1} << 20);
  EXPECT_EQ(last.received, int64_t{1} << 20);
  EXPECT_GE(hooked, 0);
  EXPECT_EQ(sockets, std::set<int>{hooked});

  // Returns true while sent is 0 and false from the first call that reports body bytes, so the
  // abort falls inside the upload.
  r.progress = [](const Progress& p) { return p.sent == 0; };  // abort once sending began
  auto res2 = c.Do(r);
  ASSERT_FALSE(res2.ok());
  EXPECT_TRUE(res2.err.Is(ErrCanceled)) << res2.err.text();
}

// Restores proxy variables of the environment, which are process-wide.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // The value is copied because the pointer from getenv may not survive the unsetenv below.
      // nullopt records a variable that was not set, as distinct from one set to an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Client, ProxyComesFromTheEnvironmentUnlessSwitchedOff) {
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  TestServer srv;
  srv->Get("/where", [](const httplib::Request&, httplib::Response& a) {
    a.set_content("direct", "text/plain");
  });
  srv.Start();
  EnvGuard env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  struct Case {
    bool fromEnv;
    std::string body;
    size_t proxied;
  } cases[] = {{true, "proxied", 1}, {false, "direct", 1}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.fromEnv);
    Options o;
    o.proxyFromEnv = tc.fromEnv;
    Client c(o);
    auto res = c.Do(Req(srv.Url("/where")));
    ASSERT_TRUE(res.ok()) << res.err.text();
    EXPECT_EQ(res.value.body, tc.body);
    auto heads = proxy.Heads();
    // The proxy lives through both cases and its count adds up: 1 after the first, and still 1
    // after the second, which went direct. heads[0] is therefore the first case's request both
    // times.
    ASSERT_EQ(heads.size(), tc.proxied);
    // A client talking to a proxy puts the whole URL in the request line, not just the path.
    EXPECT_TRUE(heads[0].starts_with("GET " + srv.Url("/where") + " HTTP/1.1\r\n")) << heads[0];
  }
}

TEST(Client, TransportFailuresAreErrorsThatNameTheRequestButNoSecret) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    const char* name;
    Request r;
    std::string text;  // the whole error text, or its beginning when it ends in "..."
  } cases[] = {
      {"refused", Req(dead + "/c/Hello", "POST", "", {{"Authorization", "Bearer s3cret"}}),
       "Post \"" + dead + "/c/Hello\": connection refused"},
      {"signed URL", Req(dead + "/blk/1/2?X-Sig=s3cret#frag", "PUT"),
       "Put \"" + dead + "/blk/1/2\": connection refused"},
      {"user information", Req("http://me:s3cret@" + dead.substr(7) + "/o"),
       "Get \"" + dead + "/o\": connection refused"},
      {"header with a line break",
       Req(dead + "/x", "GET", "", {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}}),
       "Get \"" + dead + "/x\": the request has a malformed header"},
      {"not HTTP", Req("file:///etc/passwd"), "Get \"file:///etc/passwd\": ..."},
  };
  Client c;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = Clock::now();
    auto res = c.Do(tc.r);
    // Under the default dial time-out of 5 s, so a refused connection must be reported at once and
    // not waited out.
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(res.ok());
    const std::string& t = res.err.text();
    // Cuts the three dots and compares the rest as a prefix, for the case whose ending is
    // libcurl's own wording.
    if (tc.text.ends_with("..."))
      EXPECT_TRUE(t.starts_with(tc.text.substr(0, tc.text.size() - 3))) << t;
    else
      EXPECT_EQ(t, tc.text);
    // The marker is planted in a header, a query string and the user information, so a leak from
    // any of these into the text would be caught.
    EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
    EXPECT_FALSE(res.err.Is(ErrTimeout) || res.err.Is(ErrCanceled));
  }
}

TEST(Client, TlsIsVerifiedAndCaFileAddsAnAuthority) {
  Cert cert;
  TestServer srv(std::make_unique<httplib::SSLServer>(cert.x, cert.key));
  srv->Get("/s", [](const httplib::Request&, httplib::Response& a) {
    a.set_content("secure", "text/plain");
  });
  srv.Start();
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("net_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client reads it.
  std::ofstream(dir / "ca.pem") << cert.Pem();

  Options o;
  o.caFile = (dir / "ca.pem").string();
  Client trusting(o);
  auto res = trusting.Do(Req(srv.Url("/s", "https")));
  ASSERT_TRUE(res.ok()) << res.err.text();
  EXPECT_EQ(res.value.body, "secure");

  // Has no caFile, so the server's certificate leads to no authority it knows and the handshake
  // must fail.
  Client plain;
  auto bad = plain.Do(Req(srv.Url("/s", "https")));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err.text().starts_with("Get \"" + srv.Url("/s", "https") + "\": "))
      << bad.err.text();

  o.caFile = (dir / "absent.pem").string();
  Client missing(o);
  // A constructor cannot return an error and nothing here throws, so an unreadable caFile comes to
  // light in Do, with the file named in the text.
  auto none = missing.Do(Req(srv.Url("/s", "https")));
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.err.text().find("absent.pem"), std::string::npos) << none.err.text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace net
