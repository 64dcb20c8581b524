/*
 * Turns messages into time-stamped lines and hands each to one destination: the logger's sink if
 * it has one, else syslog once LogToSyslog has run, else standard error. Both Logf forms build
 * their text with vformat and pass it to Log, which applies the process-wide threshold. The
 * threshold and the syslog switch are atomics shared by every logger.
 */
#include "util/log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace util {

namespace {
// Formats twice: the first pass only measures, on a copy because vsnprintf uses up the list it is
// given. An empty result and a formatting error both give an empty string.
std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  // The size includes the terminator, which lands on the string's own closing null.
  vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

std::atomic<LogLevel> threshold{LogLevel::kInfo};
std::atomic<bool> toSyslog{false};

int priority(LogLevel l) {
  switch (l) {
    case LogLevel::kError:
      return LOG_ERR;
    case LogLevel::kWarn:
      return LOG_WARNING;
    case LogLevel::kInfo:
      return LOG_INFO;
    case LogLevel::kDebug:
      break;
  }
  return LOG_DEBUG;
}
}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  if (name == "error") return LogLevel::kError;
  if (name == "warn") return LogLevel::kWarn;
  if (name == "info") return LogLevel::kInfo;
  if (name == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { threshold = level; }
LogLevel CurrentLogLevel() { return threshold; }

// openlog may keep the ident pointer rather than a copy, so the string must outlive all logging.
// The switch is set last, so lines go to syslog only after it is opened.
void LogToSyslog(const char* ident) {
  openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  toSyslog = true;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// Divides by 1024 until the value is below it or PiB is reached: 1536 becomes "1.5 KiB". Values
// under 1024, negatives included, print as whole bytes.
std::string FormatBytes(int64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = double(n);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  return u == 0 ? Sprintf("%lld B", static_cast<long long>(n)) : Sprintf("%.1f %s", v, units[u]);
}

void Logger::Log(LogLevel level, std::string_view msg) const {
  // LogLevel runs from severe to verbose, so a greater value is less severe: at kInfo, only kDebug
  // is dropped.
  if (level > threshold.load(std::memory_order_relaxed)) return;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  if (sink_) {
    // The sink gets the line without a newline and outside any lock here, so concurrent calls can
    // overlap in it.
    sink_(line);
    return;
  }
  if (toSyslog) {
    // Passing the line as an argument keeps percent signs in it from being read as a format.
    syslog(priority(level), "%s", line.c_str());
    return;
  }
  line.push_back('\n');
  static std::mutex mu;  // keeps lines of concurrent writers whole
  std::lock_guard<std::mutex> l(mu);
  fwrite(line.data(), 1, line.size(), stderr);
}

void Logger::Logf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  Log(s);
}

void Logger::Logf(LogLevel level, const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  Log(level, s);
}

const Logger& StdLogger() {
  static const Logger l;
  return l;
}

}  // namespace util
