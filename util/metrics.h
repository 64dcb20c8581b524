// Metrics in the Prometheus text format: counters, histograms of durations and gauges read
// when scraped, kept by a Metrics registry and served by MetricsEndpoint (metrics_http.h).
//
// Series are made once (the registry's lock is held only while one is looked up or the text
// is written) and then counted without a lock: hot paths keep the references they were given.
// The references stay valid for the registry's life. Every member is safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace util {

class Histogram {
 public:
  // Upper bounds of the buckets, in seconds: 100 us to 30 s.
  static constexpr std::array<double, 12> kBounds = {0.0001, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                     0.025,  0.05,   0.1,   0.5,    2.5,   30};
  void Observe(Duration d);
  // Appends the _bucket, _sum and _count lines of the series.
  void Write(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // the last: above all
  std::atomic<uint64_t> sumNanos_{0};
};

class Metrics {
 public:
  // The series of a family with these labels ("op=\"read\"", or "" for none), made on first
  // use. A name is one kind of metric only.
  std::atomic<uint64_t>& Counter(const std::string& name, const std::string& help,
                                 const std::string& labels = "");
  Histogram& Durations(const std::string& name, const std::string& help,
                       const std::string& labels = "");
  // A value read when scraped; `counter` marks one that only grows (cache hits).
  void Gauge(const std::string& name, const std::string& help, std::function<double()> value,
             bool counter = false);

  // Every family, in name order, in the text format (version 0.0.4).
  std::string Text() const;

 private:
  struct family {
    std::string help, type;
    std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>> counters;
    std::map<std::string, std::unique_ptr<Histogram>> histograms;
    std::function<double()> gauge;
  };
  family& get(const std::string& name, const std::string& help, const char* type);
  mutable std::mutex mu_;  // guards families_; a leaf, never held while a gauge is read
  std::map<std::string, family> families_;
};

}  // namespace util
