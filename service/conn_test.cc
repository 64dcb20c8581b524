// The service's connections on raw sockets: ambiguous request lengths, the deadlines of slow
// and idle connections (short ones, set for the test), the caps per address and in all, and
// slow connections that must not keep a normal client from its answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "service/service.h"
#include "service/test_client.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw connection to the service, optionally from another loopback address.
class Raw {
 public:
  explicit Raw(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  ~Raw() { close(fd_); }
  bool ok() const { return ok_; }
  bool Send(const std::string& s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the service closes the connection, the given number of answers has begun
  // (0: no number) or the wait ends; closed tells whether the service closed it.
  std::string ReadAll(std::chrono::milliseconds wait, bool* closed = nullptr, int answers = 0) {
    std::string got;
    auto end = Clock::now() + wait;
    if (closed) *closed = false;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (poll(&p, 1, std::max(ms, 1)) <= 0) continue;
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(b, static_cast<size_t>(n));
      int seen = 0;
      for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
           at = got.find("HTTP/1.1 ", at + 1))
        seen++;
      if (answers > 0 && seen >= answers) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// An Alloc with the given extra header lines and body, as a client would write it.
std::string alloc(const TestService& svc, const std::string& extra, const std::string& body) {
  return "POST /c/Alloc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + svc.token() +
         "\r\nX-Drive-Proto: 4\r\n" + extra + "\r\n" + body;
}

const std::string kEmpty("\x0a\xff\x83\x03\x01\x02\xff\x84\x00\x00\x00\x03\xff\x84\x00", 15);

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

TEST(Connections, AmbiguousLengthsAreRefusedAndWhatFollowsIsNotAnswered) {
  TestService svc;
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
    Raw r(svc.server().Port());
    ASSERT_TRUE(r.Send(alloc(svc, c.headers, kEmpty) + smuggled));
    bool closed = false;
    std::string got = r.ReadAll(5s, &closed);
    EXPECT_EQ(statusOf(got), 400) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << got;
    EXPECT_TRUE(closed);
  }
  // The same two requests with one length each are both answered.
  Raw r(svc.server().Port());
  ASSERT_TRUE(r.Send(smuggled + smuggled));
  std::string got = r.ReadAll(3s, nullptr, 2);
  EXPECT_EQ(statusOf(got), 200);
  EXPECT_NE(got.find("HTTP/1.1 200", 1), std::string::npos) << got;
}

Settings shortDeadlines() {
  Settings s;
  s.conn.headers = 300ms;
  s.conn.idle = 300ms;
  s.conn.body = 300ms;
  s.conn.minRate = 1 << 20;
  return s;
}

TEST(Connections, SlowAndIdleConnectionsAreCut) {
  TestService svc(shortDeadlines());
  const std::string req = alloc(svc, "Content-Length: 15\r\n", kEmpty);
  struct {
    const char* what;
    std::string first;  // sent at once
    std::string drip;   // then a byte every 50 ms, for ever
    bool answered;      // the first bytes were a whole request
  } cases[] = {
      {"silent after connecting", "", "", false},
      {"idle after an answer", req, "", true},
      {"headers a byte at a time", "", req, false},
      {"a body a byte at a time", req.substr(0, req.size() - kEmpty.size()), kEmpty + kEmpty,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(svc.server().Port());
    auto start = Clock::now();
    if (!c.first.empty()) {
      ASSERT_TRUE(r.Send(c.first));
    }
    bool closed = false;
    std::string got;
    for (size_t i = 0; !closed && Clock::now() - start < 5s; i++) {
      if (!c.drip.empty()) r.Send(c.drip.substr(i % c.drip.size(), 1));
      got += r.ReadAll(50ms, &closed);
    }
    EXPECT_TRUE(closed) << "still open after 5 s";
    EXPECT_EQ(statusOf(got) == 200, c.answered) << got;
  }
}

TEST(Connections, SlowConnectionsHoldNoWorker) {
  Settings s = shortDeadlines();
  s.conn.headers = 5s;
  s.conn.idle = 5s;
  s.conn.workers = 4;
  TestService svc(s);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 64; i++) {
    slow.push_back(std::make_unique<Raw>(svc.server().Port()));
    ASSERT_TRUE(slow.back()->Send("POST /c/Alloc HTTP/1.1\r\nHost: x\r\n"));
  }
  TestClient c(svc.url(), svc.token());
  c.Hello();
  EXPECT_EQ(c.status, 200) << c.text;
  c.Alloc();
  EXPECT_EQ(c.status, 200) << c.text;
}

TEST(Connections, CapsPerAddressAndInAll) {
  Settings s;
  s.conn.perAddress = 3;
  s.conn.total = 5;
  TestService svc(s);
  int port = svc.server().Port();
  const std::string req = alloc(svc, "Content-Length: 15\r\n", kEmpty);
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 3; i++) {
    open.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(open.back()->Send(req));
    EXPECT_EQ(statusOf(open.back()->ReadAll(3s, nullptr, 1)), 200);
  }
  {
    Raw over(port);
    over.Send(req);
    bool closed = false;
    std::string got = over.ReadAll(3s, &closed);
    EXPECT_EQ(statusOf(got), 429) << got;
    EXPECT_NE(got.find("too many connections from this address"), std::string::npos);
  }
  // Another address has its own count; at the cap in all, the longest idle makes room.
  Raw second(port, "127.0.0.2"), third(port, "127.0.0.3");
  ASSERT_TRUE(second.Send(req));
  EXPECT_EQ(statusOf(second.ReadAll(3s, nullptr, 1)), 200);
  ASSERT_TRUE(third.Send(req));
  EXPECT_EQ(statusOf(third.ReadAll(3s, nullptr, 1)), 200);
  Raw fourth(port, "127.0.0.4");
  ASSERT_TRUE(fourth.Send(req));
  EXPECT_EQ(statusOf(fourth.ReadAll(3s, nullptr, 1)), 200);
  bool closed = false;
  open[0]->ReadAll(3s, &closed);
  EXPECT_TRUE(closed) << "the longest idle connection was not closed";
  // With every connection in the middle of a request, a new one is refused.
  for (auto* r : {open[1].get(), open[2].get(), &second, &third, &fourth})
    r->Send("POST /c/Alloc HTTP/1.1\r\n");
  Raw refused(port, "127.0.0.5");
  std::string got = refused.ReadAll(3s, &closed);
  EXPECT_EQ(statusOf(got), 503) << got;
}

}  // namespace
}  // namespace service
