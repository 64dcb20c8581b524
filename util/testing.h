// Helpers shared by the tests of every module.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace util {

// The path of a fresh folder for the running test under the run's temporary folder, named
// after the prefix, the suite and the test ('/' of parameterised names made '_'), so that tests
// run side by side never share one. Whatever was left there by an earlier run is removed.
inline std::string testFolder(std::string_view prefix) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "-" + t->test_suite_name() + "-" + t->name();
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

}  // namespace util
