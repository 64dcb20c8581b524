// The core's logger: one line per event on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Messages carry their own "drive: " prefix. A Logger is
// thread-safe; tests replace its sink to capture lines.
//
// Every line has a level; the process has one threshold (info unless set), and a line above
// it (less severe) is dropped. Lines written without a level are warnings: they report
// something that went wrong. A process without a terminal may send the lines of loggers
// without a sink to syslog instead of standard error (LogToSyslog), in the same format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

enum class LogLevel { kError, kWarn, kInfo, kDebug };

// "error", "warn", "info" or "debug".
std::optional<LogLevel> ParseLogLevel(std::string_view name);
// The process's threshold; may be changed at any time from any thread.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();
// From now on, lines of loggers without a sink go to syslog under `ident` (the daemon
// facility) instead of standard error.
void LogToSyslog(const char* ident);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logger() = default;
  explicit Logger(Sink s) : sink_(std::move(s)) {}
  // Writes one line (the time prefix is added here, a newline at the end) when `level` is
  // within the threshold.
  void Log(LogLevel level, std::string_view msg) const;
  void Log(std::string_view msg) const { Log(LogLevel::kWarn, msg); }
  void Logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Logf(LogLevel level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  Sink sink_;  // empty: standard error (or syslog)
};

// The process's default logger (standard error).
const Logger& StdLogger();

// Formats like printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A byte count for people: "512 B", "12.0 MiB".
std::string FormatBytes(int64_t n);

}  // namespace util
