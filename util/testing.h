// Helpers shared by the tests of every module.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace util {

// The path of a fresh folder for the running test under the run's temporary folder, named
// after the prefix, the suite, the test ('/' of parameterised names made '_') and the process,
// so that tests run side by side never share one: the engine variants run the same test, by
// the same name, in another process at the same time. Whatever was left there is removed.
inline std::string testFolder(std::string_view prefix) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "-" + t->test_suite_name() + "-" + t->name() + "-" +
                     std::to_string(::getpid());
  for (char& ch : name)
    if (ch == '/') ch = '_';
  std::string dir = ::testing::TempDir() + name;
  std::filesystem::remove_all(dir);
  return dir;
}

// The whole content of a file; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// How long a test waits for something to happen before it calls the wait failed: long enough
// for a loaded 2-core machine, far below the test's ctest timeout so that a failure is told.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Waits until cond() holds, checking it every few milliseconds, at most `limit`; whether it
// held. A test asserts the result, so a wait can only end in a pass or a told failure.
template <class F>
[[nodiscard]] bool Eventually(F cond, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(pause);
  }
}

// Whether the future has its value (or exception) within `limit`.
template <class Future>
[[nodiscard]] bool Ready(const Future& f, std::chrono::milliseconds limit = kWaitLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

}  // namespace util
