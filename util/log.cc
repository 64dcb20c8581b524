#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace util {

namespace {
std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}
}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void Logger::Log(std::string_view msg) const {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  if (sink_) {
    sink_(line);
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

const Logger& StdLogger() {
  static const Logger l;
  return l;
}

}  // namespace util
