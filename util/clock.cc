/*
 * Implements the real clock, the fake one and the printing of durations. The real clock reads the
 * system's wall and steady clocks and truly sleeps, while the fake one only adds to a counter, so
 * code that waits runs through at once in tests.
 */
#include "util/clock.h"

#include <thread>

#include "util/log.h"

namespace util {

namespace {
class SystemClock : public Clock {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t Mono() override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(Duration d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

// Fractional part of v/unit without trailing zeros, e.g. ".5"; empty when exact.
std::string frac(uint64_t v, uint64_t unit) {
  // The unit must be a power of ten. For v 1050 and unit 1000, f is 50, the digits are "050" and
  // the result is ".05".
  uint64_t f = v % unit;
  if (f == 0) return {};
  std::string digits;
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits.push_back(static_cast<char>('0' + (f / u) % 10));
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}
}  // namespace

void Clock::Yield() { std::this_thread::yield(); }

Clock& RealClock() {
  static SystemClock c;
  return c;
}

void FakeClock::Sleep(Duration d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(d);
  }
  // The duration is recorded even when zero or negative, but such a sleep never moves the time
  // back.
  if (d.count() > 0) now_ += d.count();
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_;
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing; -5 becomes 4 + 1 = 5.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + std::to_string(u / 1000) + frac(u, 1000) + "µs";
  if (u < 1'000'000'000) return sign + std::to_string(u / 1'000'000) + frac(u, 1'000'000) + "ms";
  // 90.5 seconds gives "30.5s", then "1m30.5s". Hours are the largest unit, so 30 days print as
  // "720h0m0s".
  uint64_t secs = u / 1'000'000'000;
  std::string s = std::to_string(secs % 60) + frac(u, 1'000'000'000) + "s";
  if (secs >= 60) {
    uint64_t mins = secs / 60;
    s = std::to_string(mins % 60) + "m" + s;
    if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
  }
  return sign + s;
}

}  // namespace util
