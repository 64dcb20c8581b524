// A scripted drive service for the core's tests: an HTTP server on a free port of the loopback
// interface, in the test's own process, that records every call and answers each one from the
// test's script. Answers queued with push are given first, in order; then the handler answers.
// Thread-safe: the server's threads and the test may use it at once.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/fs.h"
#include "util/clock.h"
#include "wire/wire.h"

namespace client {

class testService {
 public:
  // One request as the service received it. Header names are lower case.
  struct call {
    std::string method;  // the name after "/c/"
    std::map<std::string, std::string> headers;
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) != 0; }
    std::string header(const std::string& h) const {
      auto i = headers.find(h);
      return i == headers.end() ? "" : i->second;
    }
  };
  struct answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using handler = std::function<answer(const call&)>;

  testService();  // started; by default every call is answered 200 with an empty body
  ~testService();
  testService(const testService&) = delete;
  testService& operator=(const testService&) = delete;

  // Stops taking calls and waits for the calls being answered; the destructor does it too.
  // Called by the one thread that owns the service.
  void stop();
  std::string url() const { return url_; }
  void handle(handler h);
  void push(answer a);
  std::vector<call> calls();
  std::vector<call> calls(std::string_view method);
  // The requests of one method, decoded as R (a body that does not decode fails the test).
  template <class R>
  std::vector<R> requests(std::string_view method) {
    std::vector<R> out;
    for (const call& c : calls(method)) {
      R r;
      EXPECT_TRUE(wire::Decode(c.body, r).ok()) << method;
      out.push_back(std::move(r));
    }
    return out;
  }

  // Answers carrying a record.
  template <class R>
  static answer ok(const R& r, uint32_t instance = 0) {
    answer a;
    a.body = wire::Encode(r);
    if (instance) a.headers.emplace_back("X-Drive-Instance", std::to_string(instance));
    return a;
  }
  static answer status(int code, std::string body = "", uint32_t instance = 0);
  // A 200 answer with the body as given.
  static answer raw(std::string body) { return status(200, std::move(body)); }

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
  std::string url_;
};

// Records the pauses and the log lines of a mount instead of sleeping and printing them.
// attach points a configuration at it; the recorder must outlive the mount.
struct recorder {
  std::mutex mu;  // guards sleeps and lines
  std::vector<util::Duration> sleeps;
  std::vector<std::string> lines;  // without the date and time
  void attach(Config& c);
};

// Polls that a scripted service holds until the test releases them, as a real service holds a
// poll while nothing changes: the mount's poll task then stays out of the test's way.
class heldPolls {
 public:
  // Blocks the caller (the service's thread answering a Poll) until release.
  testService::answer hold() {
    std::unique_lock<std::mutex> l(mu_);
    cond_.wait(l, [this] { return released_; });
    return testService::ok(proto::PollResp{});
  }
  // Answers every held poll and every later one at once; called before the test's mounts end.
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mu_;  // guards released_
  std::condition_variable cond_;
  bool released_ = false;
};

// A loopback address where nothing listens: connecting is refused for as long as it lives.
class deadAddress {
 public:
  deadAddress();
  ~deadAddress();
  // Stops taking calls and waits for the calls being answered; the destructor does it too.
  // Called by the one thread that owns the service.
  void stop();
  std::string url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

}  // namespace client
