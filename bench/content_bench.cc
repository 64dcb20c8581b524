// File content end to end through the C entry points: a file of 1 GiB (64 objects of 16 MiB)
// stored in the reference service on loopback, read front to back in 1 MiB requests through
// dc_read, and a new file of 1 GiB written the same way through dc_write.
//
//   BM_ColdRead          a fresh mount with an empty cache: every object is fetched from the
//                        store (read-ahead keeping the next ones in flight) and written to the
//                        cache on the way; wait_ms is how long the reads of one pass waited for
//                        fetches, cache_wait_ms the part of it that went on the cache writes
//                        that release the waiting readers
//   BM_RawGet            the same 64 objects fetched one after the other through a fresh
//                        mount's own object store (its signing, HTTP client and connection
//                        pool), nothing else
//   BM_RawGetParallel    the same with as many GETs at once as the mount's download slots allow
//                        (Downloads): the most a cold read can reach
//   BM_RawGetToFile      the parallel GETs, each object also written to a file as the cache does
//   BM_WarmRead          the same file again from a mount whose cache holds every object
//   BM_CacheFiles        the cache's files read directly in 1 MiB pieces, checksums not looked at
//   BM_SequentialWrite   a fresh mount writes a new file of 1 GiB, timed until dc_fsync returns
//                        (every block staged, stored and the file committed)
//   BM_RawPutParallel    64 new objects of 16 MiB stored through a fresh mount's own object
//                        store, as many at once as its upload slots allow (Uploads)
//
// After the benchmarks, a cold read and the parallel GETs take turns in --pairs=N pairs
// (default 5, 0 for none), the first of each pair alternating, each printed with its ratio and
// the load average, then the median ratio and its spread: on a shared machine the parallel
// GETs swing from one moment to the next, and only passes close in time compare.
// --benchmark_filter=none runs the pairs alone.
//
// At the end the run prints the ratios that matter, with the load average before and after:
// ColdRead/RawGetParallel (target 0.9 or more), WarmRead/CacheFiles and
// SequentialWrite/RawPutParallel of the bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/drive_bench.h"
#include "client/cache.h"
#include "client/fs.h"
#include "mac/drivecore/drivecore.h"
#include "mac/drivecore/mount.h"
#include "objstore/objstore.h"
#include "service/service.h"
#include "service/test_client.h"

namespace {

constexpr int kObjects = 64;
constexpr int64_t kBlock = int64_t{1} << 24;
constexpr int64_t kFile = kObjects * kBlock;
constexpr size_t kRequest = size_t{1} << 20;

// The service with the file "big" in its root, made once for the whole run.
struct world {
  util::Logger quiet{[](std::string_view) {}};
  std::unique_ptr<service::TestService> svc;
  std::string tmp;
  std::vector<std::string> keys;
  std::string error;
};

world& theWorld();

// Stops the service and removes the temporary folder: at the end of main, before static
// objects the service's threads use are destroyed, or at an exit on the way.
void endWorld() {
  world& w = theWorld();
  w.svc.reset();
  if (!w.tmp.empty()) std::filesystem::remove_all(w.tmp);
  w.tmp.clear();
}

world& theWorld() {
  static world* w = [] {
    auto* w = new world;
    service::Settings s;
    s.log = &w->quiet;
    s.grace = util::Duration(0);            // the written files' objects go at each sweep
    s.sweepEvery = std::chrono::hours(24);  // only when asked
    w->svc = std::make_unique<service::TestService>(s);
    std::string t = (std::filesystem::temp_directory_path() / "content_bench.XXXXXX").string();
    if (!mkdtemp(t.data())) {
      w->error = "no temporary directory";
      return w;
    }
    w->tmp = t;
    // The service's data folder (a GiB) and the mounts' folders go when the run ends.
    std::atexit(endWorld);
    service::TestClient c(w->svc->url(), w->svc->token());
    uint32_t client = c.Hello();
    uint64_t ino = c.Alloc().Start;
    proto::Op op = service::NewFile("big", ino);
    op.Attr.Size = uint64_t(kFile);
    const std::vector<std::string> objs = bench::objects(kObjects, kBlock);
    for (int i = 0; i < kObjects; i++) {
      std::string key = "blk/" + std::to_string(client) + "/" + std::to_string(i + 1);
      if (c.Put(key, objs[size_t(i)]) / 100 != 2) {
        w->error = "storing " + key + " failed";
        return w;
      }
      op.Blocks.push_back({uint32_t(i), key, 0, int32_t(kBlock)});
      w->keys.push_back(key);
    }
    proto::CommitResp r = c.Commit({op});
    if (c.status != 200 || !r.Refused.empty()) w->error = "the commit of the file failed";
    return w;
  }();
  return *w;
}

void ignore(uint64_t, uint64_t, uint64_t) {}

// A mount of the drive through the C entry points, with the cache folder dir and "big" open.
struct mounted {
  uint64_t h = 0;
  uint64_t ino = 0;
  std::string err;

  mounted(world& w, const std::string& dir) {
    char* e = nullptr;
    h = dc_mount(w.svc->url().c_str(), w.svc->token().c_str(), "bench", dir.c_str(), 4096, 501, 20,
                 ignore, &e);
    if (h == 0) {
      err = e ? e : "no mount";
      std::free(e);
      return;
    }
    dc_attr a;
    if (dc_lookup(h, 1, "big", &a) != 0 || dc_open(h, a.ino) != 0) {
      err = "no file";
      return;
    }
    ino = a.ino;
  }
  ~mounted() {
    if (h == 0) return;
    if (ino != 0) dc_close(h, ino);
    dc_unmount(h);
  }
  client::FS& fs() const { return *drivecore::get(h); }
};

// Reads the whole file in 1 MiB requests; false when a read failed or gave wrong bytes.
bool readAll(const mounted& m, std::vector<char>& buf) {
  for (int64_t off = 0; off < kFile; off += int64_t(kRequest)) {
    size_t n = 0;
    if (dc_read(m.h, m.ino, uint64_t(off), buf.data(), kRequest, &n) != 0 || n != kRequest)
      return false;
    const int64_t i = off / kBlock, page = (off % kBlock) / 4096;
    if (buf[0] != char(i + page)) return false;
  }
  return true;
}

// The waits of one cold read, in ms: for flights, and for the cache writes that release them.
struct waits {
  double flights = 0, cache = 0;
};

waits waitsOf(const mounted& m) {
  return {double(m.fs().traffic.flightWait.load()) / 1e6,
          double(m.fs().traffic.flightCacheWait.load()) / 1e6};
}

// A fresh mount with an empty cache folder dir.
std::unique_ptr<mounted> fresh(world& w, const std::string& dir) {
  std::filesystem::remove_all(dir);
  return std::make_unique<mounted>(w, dir);
}

void BM_ColdRead(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<char> buf(kRequest);
  const std::string dir = w.tmp + "/cold";
  waits all;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = fresh(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    state.ResumeTiming();
    if (!readAll(*m, buf)) return state.SkipWithError("a read failed");
    state.PauseTiming();
    const waits one = waitsOf(*m);
    all.flights += one.flights;
    all.cache += one.cache;
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
  // Per read of the file: how long its reads waited for flights, and for cache writes.
  state.counters["wait_ms"] = all.flights / double(state.iterations());
  state.counters["cache_wait_ms"] = all.cache / double(state.iterations());
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The 64 objects fetched through a fresh mount's own object store (its signing, its HTTP
// client and connection pool), one at a time or as many at once as its download slots allow;
// with toFile, each is also written to a file, as the cache does.
// The 64 objects through the mount's own store, `threads` at once, each also written to a file
// in dir when toFile; false when a GET or a write failed.
bool getAll(world& w, const mounted& m, const std::string& dir, int threads, bool toFile) {
  objstore::Store& store = *m.fs().conf.Obj;
  return bench::parallel(threads, kObjects, [&](int i) {
           const std::string& k = w.keys[size_t(i)];
           util::Result<std::string> r = store.Get(k);
           if (!r.ok() || int64_t(r.value.size()) != kBlock) return false;
           if (toFile) {
             std::string path = dir + "/" + client::cacheName(k);
             int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             bool ok =
                 fd >= 0 && ::write(fd, r.value.data(), r.value.size()) == ssize_t(r.value.size());
             if (fd >= 0) ::close(fd);
             if (!ok) return false;
           }
           benchmark::DoNotOptimize(r.value.data());
           return true;
         }) == 0;
}

void rawGets(benchmark::State& state, bool parallel, bool toFile) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string dir = w.tmp + "/raw";
  for (auto _ : state) {
    state.PauseTiming();
    auto m = fresh(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    const int threads = parallel ? m->fs().conf.Downloads : 1;
    state.ResumeTiming();
    if (!getAll(w, *m, dir, threads, toFile))
      return state.SkipWithError("a GET or a file write failed");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
void BM_RawGet(benchmark::State& state) { rawGets(state, false, false); }
void BM_RawGetParallel(benchmark::State& state) { rawGets(state, true, false); }
void BM_RawGetToFile(benchmark::State& state) { rawGets(state, true, true); }
BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RawGetParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RawGetToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The mount whose cache holds every object, filled by one cold read; kept for the run.
std::unique_ptr<mounted> warmMount;  // unmounted at the end of main, before the service stops

const mounted* warm(world& w, std::string& err) {
  std::unique_ptr<mounted>& m = warmMount;
  if (m) return m.get();
  const std::string dir = w.tmp + "/warm";
  std::filesystem::remove_all(dir);
  m = std::make_unique<mounted>(w, dir);
  std::vector<char> buf(kRequest);
  if (!m->err.empty()) {
    err = m->err;
  } else if (!readAll(*m, buf)) {
    err = "the filling read failed";
  } else {
    return m.get();
  }
  m.reset();
  return nullptr;
}

void BM_WarmRead(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::string err;
  const mounted* m = warm(w, err);
  if (!m) return state.SkipWithError(err.c_str());
  std::vector<char> buf(kRequest);
  for (auto _ : state)
    if (!readAll(*m, buf)) return state.SkipWithError("a read failed");
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_WarmRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_CacheFiles(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::string err;
  const mounted* m = warm(w, err);
  if (!m) return state.SkipWithError(err.c_str());
  std::vector<int> fds;
  for (const std::string& k : w.keys) {
    std::string path = m->fs().cache->dir + "/" + client::cacheName(k);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError(("no cache file " + path).c_str());
    fds.push_back(fd);
  }
  std::vector<char> buf(kRequest);
  for (auto _ : state) {
    for (int fd : fds)
      for (int64_t off = 0; off < kBlock; off += int64_t(kRequest))
        if (::pread(fd, buf.data(), kRequest, off) != ssize_t(kRequest))
          return state.SkipWithError("a read failed");
    benchmark::DoNotOptimize(buf.data());
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_CacheFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SequentialWrite(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string dir = w.tmp + "/write";
  static int files = 0;  // every file of the run has a name of its own
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto m = std::make_unique<mounted>(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    const std::string name = "new" + std::to_string(files++);
    state.ResumeTiming();
    if (std::string e = bench::writeFile(m->h, name, kFile); !e.empty())
      return state.SkipWithError(e.c_str());
    state.PauseTiming();
    if (m->fs().Status().Conflicts != 0) return state.SkipWithError("a change was refused");
    if (dc_remove(m->h, 1, name.c_str(), 0) != 0 || dc_fsync(m->h, 0) != 0)
      return state.SkipWithError("the file could not be removed");
    m.reset();
    w.svc->server().Sweep();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_SequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RawPutParallel(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::vector<std::string> objects = bench::objects(kObjects, kBlock);
  uint64_t next = 1u << 30;  // keys far above the ones the mount makes itself
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(w.tmp + "/put");
    auto m = std::make_unique<mounted>(w, w.tmp + "/put");
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    const uint64_t first = next;
    next += kObjects;
    state.ResumeTiming();
    if (!bench::putAll(m->fs(), objects, first)) return state.SkipWithError("a PUT failed");
    state.PauseTiming();
    m.reset();
    w.svc->server().Sweep();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_RawPutParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The console's report, keeping each benchmark's bytes per second for the ratios.
class Keeper : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.counters.count("bytes_per_second"))
        rate[r.run_name.function_name] = r.counters.at("bytes_per_second").value;
    ConsoleReporter::ReportRuns(runs);
  }
};

// ColdRead beside RawGetParallel in pairs that take turns at going first, each pass on a fresh
// mount, timed like the benchmarks (the mount's start and end left out). The parallel GETs
// swing with the load of a shared machine from one moment to the next, so only passes close in
// time compare, and the median of a few pairs says more than one pass of each.
void comparePairs(int pairs) {
  world& w = theWorld();
  if (!w.error.empty()) {
    std::printf("\npairs: %s\n", w.error.c_str());
    return;
  }
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<char> buf(kRequest);
  std::vector<double> ratios;
  const std::string before = bench::loadAverage();
  std::printf("\nColdRead beside RawGetParallel, in turns:\n");
  for (int i = 0; i < pairs; i++) {
    double cold = 0, raw = 0;
    waits wait;
    auto coldPass = [&]() -> const char* {
      auto m = fresh(w, w.tmp + "/cold");
      if (!m->err.empty()) return "no mount";
      const clock::time_point t = clock::now();
      if (!readAll(*m, buf)) return "a read failed";
      cold = ms(clock::now() - t);
      wait = waitsOf(*m);
      return nullptr;
    };
    auto rawPass = [&]() -> const char* {
      const std::string dir = w.tmp + "/raw";
      auto m = fresh(w, dir);
      if (!m->err.empty()) return "no mount";
      const clock::time_point t = clock::now();
      if (!getAll(w, *m, dir, m->fs().conf.Downloads, false)) return "a GET failed";
      raw = ms(clock::now() - t);
      return nullptr;
    };
    const bool coldFirst = i % 2 == 0;
    const char* err = coldFirst ? coldPass() : rawPass();
    if (!err) err = coldFirst ? rawPass() : coldPass();
    if (err) {
      std::printf("  pair %d: %s\n", i + 1, err);
      return;
    }
    ratios.push_back(raw / cold);  // of bytes per second: the same bytes in both
    std::printf(
        "  pair %d, %s first: ColdRead %.0f ms (wait_ms %.0f, cache_wait_ms %.0f), "
        "RawGetParallel %.0f ms, ratio %.2f, load average %s\n",
        i + 1, coldFirst ? "cold" : "raw", cold, wait.flights, wait.cache, raw, ratios.back(),
        bench::loadAverage().c_str());
  }
  if (ratios.empty()) return;
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  const size_t k = sorted.size();
  const double median = k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) / 2;
  std::printf(
      "  ColdRead / RawGetParallel over %zu pairs: median %.2f, from %.2f to %.2f "
      "(load average %s before, %s after)\n",
      k, median, sorted.front(), sorted.back(), before.c_str(), bench::loadAverage().c_str());
}

// Takes --pairs=N (default 5; 0 for none) out of the arguments before the library sees them.
int takePairs(int& argc, char** argv) {
  int pairs = 5;
  int out = 1;
  for (int i = 1; i < argc; i++) {
    std::string_view a(argv[i]);
    if (a.substr(0, 8) == "--pairs=") {
      pairs = std::atoi(argv[i] + 8);
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = takePairs(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string before = bench::loadAverage();
  Keeper k;
  benchmark::RunSpecifiedBenchmarks(&k);
  benchmark::Shutdown();
  std::fflush(stdout);
  if (pairs > 0) comparePairs(pairs);
  warmMount.reset();
  endWorld();
  std::printf("\nratios of bytes per second (load average %s before, %s after):\n", before.c_str(),
              bench::loadAverage().c_str());
  const std::pair<const char*, const char*> ratios[] = {
      {"BM_ColdRead", "BM_RawGetParallel"},        {"BM_ColdRead", "BM_RawGet"},
      {"BM_RawGetToFile", "BM_RawGetParallel"},    {"BM_WarmRead", "BM_CacheFiles"},
      {"BM_SequentialWrite", "BM_RawPutParallel"},
  };
  for (auto [a, b] : ratios)
    if (k.rate.count(a) && k.rate.count(b) && k.rate[b] > 0)
      std::printf("  %-20s / %-20s %.2f  (%.0f / %.0f MiB/s)\n", a + 3, b + 3,
                  k.rate[a] / k.rate[b], k.rate[a] / (1 << 20), k.rate[b] / (1 << 20));
  return 0;
}
