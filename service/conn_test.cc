// The service's connections on raw sockets, each over plain HTTP and HTTPS: ambiguous request
// lengths, requests kept alive on one connection, the deadlines of slow and idle connections
// and of TLS handshakes (short ones, set for the test), the caps per address and in all, slow
// connections that must not keep a normal client from its answers, and held polls, which park
// without a worker until a commit, their hold's end, their client's leaving or the stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/acceptor.h"
#include "service/service.h"
#include "service/test_cert.h"
#include "service/test_client.h"
#include "util/testing.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often an answer's start (such as "HTTP/1.1 200") occurs in got.
int answersIn(const std::string& got, const std::string& start) {
  int n = 0;
  for (size_t at = got.find(start); at != std::string::npos; at = got.find(start, at + 1)) n++;
  return n;
}

// A raw connection to the service, optionally from another loopback address, in plain text
// until Secure has done a TLS handshake on it.
class Raw {
 public:
  explicit Raw(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval t{5, 0};  // a handshake the service never answers ends the test's wait
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }
  bool ok() const { return ok_; }
  // The client's side of a TLS handshake (any certificate is taken); false when the service
  // did not finish it, after which the connection reads as closed.
  bool Secure(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ended_ = SSL_connect(ssl_) != 1;
    return !ended_;
  }
  bool Send(const std::string& s) {
    if (ssl_)
      return !ended_ &&
             SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the service closes the connection, the given number of answers has begun
  // (0: no number) or the wait ends; closed tells whether the service closed it.
  std::string ReadAll(std::chrono::milliseconds wait, bool* closed = nullptr, int answers = 0) {
    std::string got;
    auto end = Clock::now() + wait;
    if (closed) *closed = ended_;
    while (!ended_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (!(ssl_ && SSL_pending(ssl_)) && poll(&p, 1, std::max(ms, 1)) <= 0) continue;
      char b[4096];
      ssize_t n = ssl_ ? SSL_read(ssl_, b, sizeof b) : recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
        ended_ = true;
        if (closed) *closed = true;
        break;
      }
      got.append(b, static_cast<size_t>(n));
      if (answers > 0 && answersIn(got, "HTTP/1.1 ") >= answers) break;
    }
    return got;
  }

  // One whole answer: its status (0 when none came within the wait or the connection closed
  // first) and its body, by its Content-Length. Answers that follow it are kept for the next.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer Next(std::chrono::milliseconds wait) {
    auto end = Clock::now() + wait;
    for (bool closed = false;;) {
      if (size_t head = in_.find("\r\n\r\n"); head != std::string::npos) {
        size_t at = in_.find("Content-Length: ");
        size_t len = at < head ? std::stoul(in_.substr(at + 16)) : 0;
        if (in_.size() >= head + 4 + len) {
          Answer a{in_.rfind("HTTP/1.1 ", 0) == 0 ? atoi(in_.c_str() + 9) : 0,
                   in_.substr(head + 4, len)};
          in_.erase(0, head + 4 + len);
          return a;
        }
      }
      if (closed || Clock::now() >= end) return {};
      in_ += ReadAll(10ms, &closed);
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false, ended_ = false;
  std::string in_;  // read by Next and not yet given
};

// The first bytes a TLS client sends: its ClientHello.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_connect(ssl);  // writes the hello, then would wait for the answer
  char* d = nullptr;
  long n = BIO_get_mem_data(SSL_get_wbio(ssl), &d);
  std::string hello(d, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Every test runs over plain HTTP and over HTTPS (a certificate of its own): the same
// deadlines, caps and refusals hold for both.
class Connections : public ::testing::TestWithParam<bool> {
 protected:
  Connections() : ctx_(SSL_CTX_new(TLS_client_method())) {
    // A read that finds only the service's session tickets returns, rather than wait.
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
  }
  ~Connections() override {
    SSL_CTX_free(ctx_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool tls() const { return GetParam(); }

  // The settings s over this test's transport.
  Settings over(Settings s) {
    if (tls()) {
      dir_ = util::testFolder("cert");
      std::filesystem::create_directories(dir_);
      SelfSigned(dir_, s.tlsCert, s.tlsKey);
    }
    return s;
  }
  // A connection ready for requests: over TLS, its handshake is done (or it reads as closed).
  std::unique_ptr<Raw> open(int port, const char* from = nullptr) {
    auto r = std::make_unique<Raw>(port, from);
    if (tls()) r->Secure(ctx_);
    return r;
  }
  std::unique_ptr<TestClient> client(const TestService& svc) {
    auto c = std::make_unique<TestClient>(svc.url(), svc.token());
    c->http.enable_server_certificate_verification(false);
    return c;
  }

 private:
  SSL_CTX* ctx_;
  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(Over, Connections, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "TLS" : "Plain"; });

// An Alloc with the given extra header lines and body, as a client would write it.
std::string alloc(const TestService& svc, const std::string& extra, const std::string& body) {
  return "POST /c/Alloc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + svc.token() +
         "\r\nX-Drive-Proto: 4\r\n" + extra + "\r\n" + body;
}

const std::string kEmpty("\x0a\xff\x83\x03\x01\x02\xff\x84\x00\x00\x00\x03\xff\x84\x00", 15);

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

TEST_P(Connections, AmbiguousLengthsAreRefusedAndWhatFollowsIsNotAnswered) {
  TestService svc(over(Settings{}));
  const std::string n = std::to_string(kEmpty.size());
  // The second request rides in what one reading of the lengths would call the first's body.
  const std::string smuggled = alloc(svc, "Content-Length: " + n + "\r\n", kEmpty);
  struct {
    const char* what;
    std::string headers;
    const char* text;
  } cases[] = {
      {"two lengths", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n",
       "one Content-Length at most"},
      {"two lengths, one spelt lower-case",
       "Content-Length: " + n + "\r\ncontent-length: " + std::to_string(kEmpty.size() + 20) +
           "\r\n",
       "one Content-Length at most"},
      {"a length and a transfer coding",
       "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", "not both"},
      {"a length that is a list", "Content-Length: " + n + ", " + n + "\r\n", "not a number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open(svc.server().Port());
    ASSERT_TRUE(r->Send(alloc(svc, c.headers, kEmpty) + smuggled));
    bool closed = false;
    std::string got = r->ReadAll(5s, &closed);
    EXPECT_EQ(statusOf(got), 400) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << got;
    EXPECT_TRUE(closed);
  }
  // The same two requests with one length each are both answered.
  auto r = open(svc.server().Port());
  ASSERT_TRUE(r->Send(smuggled + smuggled));
  std::string got = r->ReadAll(3s, nullptr, 2);
  EXPECT_EQ(statusOf(got), 200);
  EXPECT_NE(got.find("HTTP/1.1 200", 1), std::string::npos) << got;
}

// Requests one after another on one connection, however their bytes are cut: each goes back
// to the waiting room between requests, where bytes read ahead must not be forgotten.
TEST_P(Connections, EveryRequestOfAKeptConnectionIsAnswered) {
  TestService svc(over(Settings{}));
  const std::string req = alloc(svc, "Content-Length: 15\r\n", kEmpty);
  const std::string head = req.substr(0, req.size() - kEmpty.size());
  struct {
    const char* what;
    std::vector<std::string> sends;  // each after the answers so far, or 100 ms
    int answers;
  } cases[] = {
      {"three at once", {req + req + req}, 3},
      {"each after the last answer", {req, req, req}, 3},
      {"a body that comes with the next request", {head, kEmpty + req}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open(svc.server().Port());
    std::string got;
    for (auto& bytes : c.sends) {
      ASSERT_TRUE(r->Send(bytes));
      got += r->ReadAll(100ms);
    }
    // Well within the idle deadline: an answer waiting for more bytes would come after it.
    if (int left = c.answers - answersIn(got, "HTTP/1.1 "); left > 0)
      got += r->ReadAll(3s, nullptr, left);
    EXPECT_EQ(answersIn(got, "HTTP/1.1 200"), c.answers) << got;
  }
}

Settings shortDeadlines() {
  Settings s;
  s.conn.headers = 300ms;
  s.conn.idle = 300ms;
  s.conn.body = 300ms;
  s.conn.minRate = 1 << 20;
  return s;
}

TEST_P(Connections, SlowAndIdleConnectionsAreCut) {
  TestService svc(over(shortDeadlines()));
  const std::string req = alloc(svc, "Content-Length: 15\r\n", kEmpty);
  const std::string hello = clientHello();
  struct {
    const char* what;
    bool bare;          // the bytes go onto the connection as they are, with no handshake
    std::string first;  // sent at once
    std::string drip;   // then a byte every 50 ms, for ever
    bool answered;      // the first bytes were a whole request
  } cases[] = {
      {"silent after connecting", false, "", "", false},
      {"idle after an answer", false, req, "", true},
      {"headers a byte at a time", false, "", req, false},
      {"a body a byte at a time", false, req.substr(0, req.size() - kEmpty.size()), kEmpty + kEmpty,
       false},
      // Over TLS, handshakes that never end; in plain text, bytes that are no request.
      {"silent without a handshake", true, "", "", false},
      {"half a ClientHello", true, hello.substr(0, hello.size() / 2), "", false},
      {"a ClientHello a byte at a time", true, "", hello, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.bare ? std::make_unique<Raw>(svc.server().Port()) : open(svc.server().Port());
    auto start = Clock::now();
    if (!c.first.empty()) {
      ASSERT_TRUE(r->Send(c.first));
    }
    bool closed = false;
    std::string got;
    for (size_t i = 0; !closed && Clock::now() - start < 5s; i++) {
      if (!c.drip.empty()) r->Send(c.drip.substr(i % c.drip.size(), 1));
      got += r->ReadAll(50ms, &closed);
    }
    EXPECT_TRUE(closed) << "still open after 5 s";
    EXPECT_EQ(statusOf(got) == 200, c.answered) << got;
  }
}

// Connections stuck before their request, in its headers or in the TLS handshake, wait in
// the waiting room: four workers still answer a normal client.
TEST_P(Connections, SlowConnectionsHoldNoWorker) {
  Settings s = shortDeadlines();
  s.conn.headers = 5s;
  s.conn.idle = 5s;
  s.conn.workers = 4;
  s.conn.perAddress = 1000;
  TestService svc(over(s));
  const std::string hello = clientHello();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 64; i++) {
    slow.push_back(open(svc.server().Port()));
    ASSERT_TRUE(slow.back()->Send("POST /c/Alloc HTTP/1.1\r\nHost: x\r\n"));
  }
  for (int i = 0; i < 200; i++) {
    slow.push_back(std::make_unique<Raw>(svc.server().Port()));
    ASSERT_TRUE(slow.back()->ok());
    if (i % 2) {
      ASSERT_TRUE(slow.back()->Send(hello.substr(0, hello.size() / 2)));
    }
  }
  auto c = client(svc);
  c->Hello();
  EXPECT_EQ(c->status, 200) << c->text;
  c->Alloc();
  EXPECT_EQ(c->status, 200) << c->text;
}

// The crypto of a TLS handshake takes milliseconds, and a flood of handshakes must not hold up
// the connections that have done theirs. Here one handshake is held in the middle, as slow
// crypto would hold it, until the end: a kept connection's requests are still answered, and
// another client's handshake still completes.
TEST(Handshakes, AHandshakeInItsCryptoHoldsUpNoOtherConnection) {
  std::string dir = util::testFolder("cert"), cert, key;
  std::filesystem::create_directories(dir);
  SelfSigned(dir, cert, key);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;  // the next handshake to arrive is held
    int held = 0;
    bool open = false;  // held handshakes go on
  } gate;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls, cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, key.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_client_hello_cb(
      tls,
      [](SSL*, int*, void* arg) {
        Gate& g = *static_cast<Gate*>(arg);
        std::unique_lock<std::mutex> l(g.mu);
        if (g.hold) {
          g.hold = false;
          g.held++;
          g.cv.wait(l, [&] { return g.open; });
        }
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      &gate);
  ConnLimits lim;
  lim.workers = 4;
  Acceptor a(lim, tls);
  a.Get("/x",
        [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  int port = a.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread run([&] { a.Run(); });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  // A request's status on r, or 0 when none came within 5 s.
  auto call = [](Raw& r) {
    return r.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n") ? r.Next(5s).status : 0;
  };
  [&] {
    ASSERT_TRUE(util::Eventually([&] { return a.Running(); }));
    Raw kept(port);
    ASSERT_TRUE(kept.Secure(ctx));
    ASSERT_EQ(call(kept), 200);
    {
      std::lock_guard<std::mutex> l(gate.mu);
      gate.hold = true;
    }
    Raw slow(port);
    ASSERT_TRUE(slow.Send(clientHello()));
    ASSERT_TRUE(util::Eventually([&] {
      std::lock_guard<std::mutex> l(gate.mu);
      return gate.held == 1;
    }));
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(call(kept), 200);
    }
    Raw next(port);
    ASSERT_TRUE(next.Secure(ctx));
    EXPECT_EQ(call(next), 200);
  }();
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  a.Shutdown();
  run.join();
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
}

// Over TLS, a connection over a cap is closed before its handshake: no answer can reach it.
TEST_P(Connections, CapsPerAddressAndInAll) {
  Settings s;
  s.conn.perAddress = 3;
  s.conn.total = 5;
  TestService svc(over(s));
  int port = svc.server().Port();
  const std::string req = alloc(svc, "Content-Length: 15\r\n", kEmpty);
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 3; i++) {
    conns.push_back(open(port));
    ASSERT_TRUE(conns.back()->Send(req));
    EXPECT_EQ(statusOf(conns.back()->ReadAll(3s, nullptr, 1)), 200);
  }
  {
    auto over = open(port);
    over->Send(req);
    bool closed = false;
    std::string got = over->ReadAll(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statusOf(got), tls() ? 0 : 429) << got;
    if (!tls()) {
      EXPECT_NE(got.find("too many connections from this address"), std::string::npos);
    }
  }
  // Another address has its own count; at the cap in all, the longest idle makes room.
  auto second = open(port, "127.0.0.2"), third = open(port, "127.0.0.3");
  ASSERT_TRUE(second->Send(req));
  EXPECT_EQ(statusOf(second->ReadAll(3s, nullptr, 1)), 200);
  ASSERT_TRUE(third->Send(req));
  EXPECT_EQ(statusOf(third->ReadAll(3s, nullptr, 1)), 200);
  auto fourth = open(port, "127.0.0.4");
  ASSERT_TRUE(fourth->Send(req));
  EXPECT_EQ(statusOf(fourth->ReadAll(3s, nullptr, 1)), 200);
  bool closed = false;
  conns[0]->ReadAll(3s, &closed);
  EXPECT_TRUE(closed) << "the longest idle connection was not closed";
  // With every connection in the middle of a request, a new one is refused.
  for (auto* r : {conns[1].get(), conns[2].get(), second.get(), third.get(), fourth.get()})
    r->Send("POST /c/Alloc HTTP/1.1\r\n");
  auto refused = open(port, "127.0.0.5");
  std::string got = refused->ReadAll(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusOf(got), tls() ? 0 : 503) << got;
}

// A service with a metrics endpoint, for the count of the polls it holds, and long holds.
Settings parking(int workers, util::Duration hold) {
  Settings s;
  s.conn.workers = workers;
  s.pollHold = hold;
  s.metrics = "127.0.0.1:0";
  return s;
}

// A value of the service's metrics (a series' name with its labels), -1 when absent.
double metric(TestService& svc, const std::string& series) {
  httplib::Client m("127.0.0.1", svc.server().MetricsPort());
  auto r = m.Get("/metrics");
  size_t at = r ? r->body.find("\n" + series + " ") : std::string::npos;
  return at == std::string::npos ? -1 : atof(r->body.c_str() + at + series.size() + 2);
}
double heldPolls(TestService& svc) { return metric(svc, "corvane_service_held_polls"); }

// A greeted client with inode numbers to create files from and the feed's head.
struct Poller {
  explicit Poller(std::unique_ptr<TestClient> client) : c(*client), own(std::move(client)) {
    c.Hello();
    ino = c.Alloc().Start;
    pos = c.Call<proto::PollResp>("Poll", proto::PollReq{}).Pos;  // Resync: the head
  }
  std::string poll() const { return c.Request("Poll", wire::Encode(proto::PollReq{pos})); }
  TestClient& c;
  std::unique_ptr<TestClient> own;
  uint64_t ino = 0;
  proto::Pos pos;
};

// The tests of held polls, over plain HTTP and HTTPS too.
class Parking : public Connections {
 protected:
  // Sends n polls at the head, each on a connection of its own, and waits until the service
  // holds them all (and no other); empty when it did not.
  std::vector<std::unique_ptr<Raw>> parkPolls(TestService& svc, const Poller& p, int n) {
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < n; i++) {
      held.push_back(open(svc.server().Port()));
      if (!held.back()->Send(p.poll())) return {};
    }
    if (!util::Eventually([&] { return heldPolls(svc) == n; })) return {};
    return held;
  }
};

INSTANTIATE_TEST_SUITE_P(Over, Parking, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "TLS" : "Plain"; });

proto::PollResp decodePoll(const Raw::Answer& a) {
  proto::PollResp r;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(wire::Decode(a.body, r).ok());
  return r;
}

// Fifty held polls on two workers: other calls are still answered at once, one commit answers
// every poll, and each poll is counted once however often it was served.
TEST_P(Parking, HeldPollsTakeNoWorkerAndOneCommitAnswersThemAll) {
  TestService svc(over(parking(2, 60s)));
  Poller p(client(svc));
  constexpr int kHeld = 50;
  auto held = parkPolls(svc, p, kHeld);
  ASSERT_EQ(held.size(), size_t{kHeld}) << heldPolls(svc);

  // Behind held workers these would wait for the hold's end, a minute.
  auto other = client(svc);
  auto watch = std::async(std::launch::async, [&] {
    other->Hello();
    return other->Watch(1).Entries.size();
  });
  ASSERT_TRUE(util::Ready(watch, 10s)) << "a Watch waited behind held polls";
  EXPECT_EQ(watch.get(), 0u);
  EXPECT_EQ(other->status, 200) << other->text;
  auto commit = std::async(std::launch::async, [&] { return p.c.Commit({NewFile("f", p.ino)}); });
  ASSERT_TRUE(util::Ready(commit, 10s)) << "a Commit waited behind held polls";
  EXPECT_TRUE(commit.get().Refused.empty());

  for (auto& h : held) {
    proto::PollResp r = decodePoll(h->Next(10s));
    EXPECT_FALSE(r.Resync);
    EXPECT_EQ(std::set<uint64_t>(r.Changed.begin(), r.Changed.end()),
              (std::set<uint64_t>{1, p.ino}));
    EXPECT_GT(r.Pos.Seq, p.pos.Seq);
  }
  EXPECT_EQ(heldPolls(svc), 0);
  EXPECT_EQ(metric(svc, "corvane_service_requests_total{method=\"Poll\",status=\"200\"}"),
            kHeld + 1);  // and the first poll, which found the head
}

// A poll parked with the next request behind it on the same connection: the poll is answered
// at its hold's end with nothing new, then the request that waited behind it.
TEST_P(Parking, AHoldEndsOnTimeAndTheConnectionGoesOn) {
  constexpr auto kHold = 300ms;
  TestService svc(over(parking(2, kHold)));
  Poller p(client(svc));
  auto r = open(svc.server().Port());
  const auto start = Clock::now();
  ASSERT_TRUE(r->Send(p.poll() + p.c.Request("Alloc", kEmpty)));
  proto::PollResp got = decodePoll(r->Next(10s));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kHold);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(got.Resync);
  EXPECT_TRUE(got.Changed.empty());
  EXPECT_EQ(got.Pos, p.pos);
  Raw::Answer alloc = r->Next(5s);
  EXPECT_EQ(alloc.status, 200) << alloc.body;
  proto::AllocResp a;
  EXPECT_TRUE(wire::Decode(alloc.body, a).ok());
  EXPECT_GT(a.Start, p.ino);
  EXPECT_EQ(heldPolls(svc), 0);
}

// A client that closes its connection while its poll is parked is forgotten: the count goes
// down, and the commit that would have woken it writes only to the poll parked after it, which
// may have the same socket number on the service's side.
TEST_P(Parking, AClientThatLeavesWhileParkedIsForgotten) {
  TestService svc(over(parking(2, 60s)));
  Poller p(client(svc));
  ASSERT_EQ(parkPolls(svc, p, 1).size(), 1u);  // closed at once
  ASSERT_TRUE(util::Eventually([&] { return heldPolls(svc) == 0; })) << heldPolls(svc);
  auto next = parkPolls(svc, p, 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(p.c.Commit({NewFile("f", p.ino)}).Refused.empty());
  EXPECT_FALSE(decodePoll(next[0]->Next(10s)).Changed.empty());
  EXPECT_EQ(next[0]->ReadAll(300ms), "") << "a second answer";
  EXPECT_EQ(heldPolls(svc), 0);
}

// A fault set while a poll is parked applies to the polls that come after it, not to the
// parked one when it is served again.
TEST_P(Parking, AFaultSetWhileAPollIsParkedLeavesThatPoll) {
  TestService svc(over(parking(2, 60s)));
  Poller p(client(svc));
  auto held = parkPolls(svc, p, 1);
  ASSERT_EQ(held.size(), 1u);
  Faults f;
  f.resyncPolls = 1;
  svc.server().SetFaults(f);
  EXPECT_TRUE(p.c.Commit({NewFile("f", p.ino)}).Refused.empty());
  proto::PollResp got = decodePoll(held[0]->Next(10s));
  EXPECT_FALSE(got.Resync);
  EXPECT_FALSE(got.Changed.empty());
  EXPECT_TRUE(p.c.Call<proto::PollResp>("Poll", proto::PollReq{got.Pos}).Resync)
      << "the fault is for the next poll";
}

// A stop answers every parked poll, nothing new, and does not wait for their holds.
TEST_P(Parking, StopAnswersParkedPolls) {
  TestService svc(over(parking(2, 60s)));
  Poller p(client(svc));
  auto held = parkPolls(svc, p, 20);
  ASSERT_EQ(held.size(), 20u);
  auto stop = std::async(std::launch::async, [&] { svc.server().Stop(); });
  for (auto& h : held) {
    proto::PollResp r = decodePoll(h->Next(10s));
    EXPECT_TRUE(r.Changed.empty());
    EXPECT_EQ(r.Pos, p.pos);
  }
  ASSERT_TRUE(util::Ready(stop, 10s)) << "Stop hangs";
}

}  // namespace
}  // namespace service
