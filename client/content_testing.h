// Object stores for the tests of the content area, in memory and answering exactly as told.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/cache.h"
#include "objstore/objstore.h"
#include "util/clock.h"
#include "util/testing.h"

namespace client {

// An object cache in a fresh directory named after the running test, on a disk that never
// fills.
inline std::unique_ptr<cache> testCache(util::Clock& clock) {
  std::string dir = util::testFolder("content");
  cacheEnv env;
  env.clock = &clock;
  env.disk = [] {
    return util::Result<util::DiskInfo>(util::DiskInfo{int64_t{1} << 40, int64_t{1} << 40});
  };
  auto c = newCache(dir, 1, int64_t{1} << 30, {}, env);
  EXPECT_TRUE(c.ok()) << c.err.text();
  return std::move(c.value);
}

// A store whose every Get waits until the test answers that call: calls are numbered from 0 in
// the order they arrive, and answer(i, ...) releases call i with bytes or an error.
class scriptedStore : public objstore::Store {
 public:
  util::Result<std::string> Get(const std::string& key) override {
    std::unique_lock<std::mutex> l(mu_);
    const size_t i = keys_.size();
    keys_.push_back(key);
    cv_.notify_all();
    cv_.wait(l, [&] { return answers_.count(i) != 0; });
    return answers_.at(i);
  }
  util::Error Put(const std::string&, std::string_view) override { return {}; }

  // Waits until n calls have arrived; false when they did not within the tests' wait limit.
  [[nodiscard]] bool waitCalls(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, util::kWaitLimit, [&] { return keys_.size() >= n; });
  }
  void answer(size_t i, util::Result<std::string> r) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.emplace(i, std::move(r));
    cv_.notify_all();
  }
  std::vector<std::string> keys() {
    std::lock_guard<std::mutex> l(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;  // the key of every call, in order
  std::map<size_t, util::Result<std::string>> answers_;
};

// A store of objects in memory that counts the Gets of each key; a missing key is not found.
class memStore : public objstore::Store {
 public:
  util::Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> l(mu_);
    gets_[key]++;
    if (auto f = failing_.find(key); f != failing_.end() && f->second > 0) {
      f->second--;
      return util::Error::New(key + ": connection refused");
    }
    auto it = objects_.find(key);
    if (it == objects_.end())
      return util::Error::Wrap(key + ": object not found", objstore::ErrNotFound);
    return it->second;
  }
  util::Error Put(const std::string& key, std::string_view data) override {
    set(key, std::string(data));
    return {};
  }
  void set(const std::string& key, std::string data) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[key] = std::move(data);
  }
  void remove(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    objects_.erase(key);
  }
  // The next n Gets of key fail as a store that cannot be reached fails.
  void fail(const std::string& key, int n) {
    std::lock_guard<std::mutex> l(mu_);
    failing_[key] = n;
  }
  int gets(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return gets_[key];
  }
  int gets() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (auto& [k, c] : gets_) n += c;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> gets_;
  std::map<std::string, int> failing_;
};

}  // namespace client
