// The core's logger: one line per event on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Messages carry their own "drive: " prefix. A Logger is
// thread-safe; tests replace its sink to capture lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace util {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logger() = default;
  explicit Logger(Sink s) : sink_(std::move(s)) {}
  // Writes one line (the time prefix is added here, a newline at the end).
  void Log(std::string_view msg) const;
  void Logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Sink sink_;  // empty: standard error
};

// The process's default logger (standard error).
const Logger& StdLogger();

// Formats like printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
