/*
 * Collects counters, duration histograms and gauge callbacks under family names and renders them
 * as text. Registration takes the registry's lock and hands back references to heap objects, which
 * callers then update through atomics alone. Text walks the families under that lock, then calls
 * the gauges without it.
 */
#include "util/metrics.h"

#include <cinttypes>
#include <cstdio>

namespace util {

namespace {
std::string number(double v) {
  char buf[64];
  // 17 significant digits let a double be read back exactly, so the bound 0.1 prints as
  // 0.10000000000000001.
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string series(const std::string& name, const std::string& labels) {
  return labels.empty() ? name : name + "{" + labels + "}";
}
}  // namespace

// Bounds are inclusive: 0.3 ms passes 0.0001 and stops at 0.0005, index 1. Anything above 30 s
// runs off the end into the extra last slot. A negative duration counts in the first bucket but
// adds nothing to the sum.
void Histogram::Observe(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) i++;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(uint64_t(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

void Histogram::Write(std::string& out, const std::string& name, const std::string& labels) const {
  const std::string sep = labels.empty() ? "" : labels + ",";
  uint64_t total = 0;
  for (size_t i = 0; i <= kBounds.size(); i++) {
    // Slots hold separate counts, while the format wants cumulative ones: slots 1, 2, 0 are
    // written as 1, 3, 3. The final total is reused for _count, so it equals the +Inf bucket even
    // while other threads observe.
    total += counts_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBounds.size() ? number(kBounds[i]) : "+Inf";
    out += name + "_bucket{" + sep + "le=\"" + le + "\"} " + std::to_string(total) + "\n";
  }
  out += series(name + "_sum", labels) + " " +
         number(double(sumNanos_.load(std::memory_order_relaxed)) / 1e9) + "\n";
  out += series(name + "_count", labels) + " " + std::to_string(total) + "\n";
}

// The caller must hold mu_. The first registration of a name fixes its help and type; later ones
// leave both as they are.
Metrics::family& Metrics::get(const std::string& name, const std::string& help, const char* type) {
  family& f = families_[name];
  if (f.type.empty()) {
    f.help = help;
    f.type = type;
  }
  return f;
}

std::atomic<uint64_t>& Metrics::Counter(const std::string& name, const std::string& help,
                                        const std::string& labels) {
  std::lock_guard<std::mutex> l(mu_);
  auto& c = get(name, help, "counter").counters[labels];
  // Made only once per label set, so repeated calls share one counter. The map owns it by pointer,
  // and its address never changes.
  if (!c) c = std::make_unique<std::atomic<uint64_t>>(0);
  return *c;
}

Histogram& Metrics::Durations(const std::string& name, const std::string& help,
                              const std::string& labels) {
  std::lock_guard<std::mutex> l(mu_);
  auto& h = get(name, help, "histogram").histograms[labels];
  if (!h) h = std::make_unique<Histogram>();
  return *h;
}

// Registering a name again replaces its callback.
void Metrics::Gauge(const std::string& name, const std::string& help, std::function<double()> value,
                    bool counter) {
  std::lock_guard<std::mutex> l(mu_);
  get(name, help, counter ? "counter" : "gauge").gauge = std::move(value);
}

std::string Metrics::Text() const {
  // The gauges are read outside the lock: they may take locks of their own.
  std::vector<std::pair<std::string, std::function<double()>>> gauges;
  std::string out;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, f] : families_) {
      if (f.gauge) {
        // Copies the callback, so the later call does not depend on the one in the map, which
        // Gauge may replace meanwhile.
        gauges.emplace_back(name, f.gauge);
        continue;
      }
      out += "# HELP " + name + " " + f.help + "\n# TYPE " + name + " " + f.type + "\n";
      for (const auto& [labels, c] : f.counters)
        out += series(name, labels) + " " + std::to_string(c->load()) + "\n";
      for (const auto& [labels, h] : f.histograms) h->Write(out, name, labels);
    }
  }
  for (const auto& [name, read] : gauges) {
    std::string help, type;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Families are never erased, so at() finds each name collected above.
      const family& f = families_.at(name);
      help = f.help;
      type = f.type;
    }
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           number(read()) + "\n";
  }
  return out;
}

}  // namespace util
