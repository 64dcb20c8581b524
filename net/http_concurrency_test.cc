// The HTTP client used from many threads at once (run under ThreadSanitizer in CI). The servers
// here are the raw ones of http_testing.h, built with the tests, so that the sanitizer sees all
// of their synchronization.
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/http_testing.h"
#include "util/testing.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

// The reply that carries the request's path as its body.
std::string PathBack(const std::string& head) {
  std::string path = head.substr(head.find(' ') + 1);
  path.resize(path.find(' '));
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
}

TEST(ClientConcurrency, EightThreadsShareOneClientAndItsConnections) {
  RawServer srv(&PathBack);
  Client c;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        Request r;
        r.method = "POST";
        r.url = srv.Url(path);
        r.body = "b";
        auto res = c.Do(r);
        if (!res.ok() || res.value.status != 200 || res.value.body != path) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(srv.Heads().size(), 1600u);
  EXPECT_LE(c.Opened(), 8);  // never more connections than requests in flight
  EXPECT_EQ(srv.Accepted(), c.Opened());
}

TEST(ClientConcurrency, IdleConnectionsPerHostAreCapped) {
  struct Case {
    int maxIdle;
    int64_t opened;  // after two rounds of four requests that meet at the server
  } cases[] = {{0, 8}, {2, 6}, {16, 4}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.maxIdle);
    std::mutex mu;
    std::condition_variable cond;
    int arrived = 0;  // mu
    RawServer srv([&](const std::string&) {
      std::unique_lock l(mu);
      int round = (++arrived + 3) / 4;
      cond.notify_all();
      cond.wait_for(l, 5s, [&] { return arrived >= round * 4; });  // all four are in flight
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nmet");
    });
    Options o;
    o.maxIdlePerHost = tc.maxIdle;
    Client c(o);
    for (int round = 0; round < 2; round++) {
      std::vector<std::thread> ts;
      for (int i = 0; i < 4; i++) {
        ts.emplace_back([&] {
          Request r;
          r.url = srv.Url("/meet");
          EXPECT_TRUE(c.Do(r).ok());
        });
      }
      for (auto& t : ts) t.join();
    }
    EXPECT_EQ(c.Opened(), tc.opened);
    EXPECT_EQ(srv.Accepted(), tc.opened);
  }
}

TEST(ClientConcurrency, OneCancelStopsEveryRequestThatCarriesIt) {
  testing::Gate gate;
  RawServer srv([&](const std::string&) {
    gate.Wait();
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  Client c;
  auto cancel = std::make_shared<Cancel>();
  std::atomic<int> canceled{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      Request r;
      r.url = srv.Url("/stall");
      r.cancel = cancel;
      if (c.Do(r).err.Is(ErrCanceled)) canceled++;
    });
  }
  // Raised only once every request is in flight, so that what is tested is the cancel of
  // calls under way, not of calls that had not begun.
  EXPECT_TRUE(util::Eventually([&] { return srv.Heads().size() >= 8; }));
  cancel->Raise();
  for (auto& t : ts) t.join();
  gate.Open();
  EXPECT_EQ(canceled.load(), 8);
}

}  // namespace
}  // namespace net
