// Time for the core: a clock that can be replaced in tests, so that rules of seconds run in
// milliseconds. All methods are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace util {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since 1970-01-01 UTC.
  virtual int64_t Now() = 0;
  // Monotonic time in nanoseconds from an arbitrary origin.
  virtual int64_t Mono() = 0;
  virtual void Sleep(Duration d) = 0;
  // Gives the processor to other threads for a moment (a spin-wait's step).
  virtual void Yield();
};

// The system clock.
Clock& RealClock();

// A clock that moves only when told: Sleep advances it at once and records the duration.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start = 1'700'000'000'000'000'000) : now_(start) {}
  int64_t Now() override { return now_.load(); }
  int64_t Mono() override { return now_.load(); }
  void Sleep(Duration d) override;
  // A spin-wait on a fake clock must end: each step moves it by 100 µs.
  void Yield() override { now_ += 100'000; }
  void Advance(Duration d) { now_ += d.count(); }
  std::vector<Duration> Sleeps();

 private:
  std::atomic<int64_t> now_;
  std::mutex mu_;
  std::vector<Duration> sleeps_;
};

// A duration in the short form of log lines: "0s", "30s", "1.5s", "200ms", "2m0s", "1h0m0s".
std::string FormatDuration(Duration d);

}  // namespace util
