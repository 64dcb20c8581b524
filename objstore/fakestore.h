// An object store over HTTP for tests, in the test's own process.
//
// It listens on 127.0.0.1 at a free port and serves objects at "/o/<key>" (as the service's
// object proxy) and at "/s/<key>" (as the targets of signed URLs; the query is ignored unless a
// script looks at it). GET answers 200 with the whole object, 206 with one "bytes=a-b" range
// (200 with the whole object when ranges are switched off, 416 for a range past the end), 404
// for a missing key. PUT stores the object and answers 200, or 412 when the key already exists.
// A script sees every request first and may answer it instead (a status, a silent wait, a
// short body). Every request is recorded. All methods are thread-safe.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace objstore {

class FakeStore {
 public:
  struct Seen {
    std::string method;
    std::string path;  // without the query
    std::string query;
    std::string key;
    std::string range;
    std::string auth;
    std::string client;  // X-Drive-Client, "" when absent
    std::string proto;   // X-Drive-Proto
    std::string ifNoneMatch;
    std::string body;
  };
  // Runs before the store answers; returns true when it has answered the request itself.
  using Script = std::function<bool(const Seen&, httplib::Response&)>;

  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& key, std::string data);
  std::optional<std::string> Object(const std::string& key);
  void SetScript(Script s);
  void IgnoreRanges(bool on) { ignoreRanges_.store(on); }
  std::vector<Seen> Requests();
  int Count(const std::string& method);

  // Blocks a handler until Release or until `limit` has passed: a server gone silent.
  void Hold(util::Duration limit);
  void Release();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server svr_;
  int port_ = 0;
  std::thread th_;
  std::atomic<bool> ignoreRanges_{false};
  std::mutex mu_;  // guards objects_, seen_, script_, released_
  std::condition_variable cv_;
  std::map<std::string, std::string> objects_;
  std::vector<Seen> seen_;
  Script script_;
  bool released_ = false;
};

}  // namespace objstore
