// Writing file content end to end, against the reference service on loopback (run in a child
// process, so that its memory and threads are not the mount's):
//
//   BM_SequentialWrite   a fresh mount writes a new file of 1 GiB front to back in 1 MiB
//                        dc_write calls, timed until dc_fsync returns (every block staged,
//                        stored as an object of its own and the file committed)
//   ...CacheInMemory     the same with the mount's cache folder in /dev/shm, apart from the
//                        disk the service writes to
//   BM_PeakMemory        a new file of 4 GiB written the same way; the counters give the
//                        process's resident memory before and its peak during the writing
//
// The figure that matters is the peak of BM_PeakMemory against that of BM_SequentialWrite's
// 1 GiB: the memory a writer holds is bounded by the limits of the change log and the upload
// queue, not by the size of the file. The same writes beside raw PUTs of as many objects at
// once as the mount may store are content_bench's BM_SequentialWrite and BM_RawPutParallel.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/drive_bench.h"
#include "client/fs.h"
#include "mac/drivecore/drivecore.h"
#include "mac/drivecore/mount.h"
#include "service/service.h"

namespace {

constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t kBlock = 16 * MiB;
constexpr int kObjects = 64;
constexpr int64_t kFile = kObjects * kBlock;  // 1 GiB

// The service in a child process, and a temporary folder for the mounts' caches. The child
// serves while the parent's end of `ask` stays open; a byte 's' on it makes the service delete
// every object no file names (the service's grace period is 0), answered with a byte on `told`.
struct world {
  std::string url, token, tmp, error;
  int ask = -1, told = -1;
};

world& theWorld() {
  static world* w = [] {
    auto* w = new world;
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) {
      w->error = "no pipe";
      return w;
    }
    // Before this process has started a thread of its own.
    pid_t pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      {
        util::Logger quiet{[](std::string_view) {}};
        service::Settings s;
        s.log = &quiet;
        s.grace = util::Duration(0);
        s.sweepEvery = std::chrono::hours(24);  // only when asked
        service::TestService svc(s);
        std::string said = svc.url() + "\n" + svc.token() + "\n";
        if (write(up[1], said.data(), said.size()) != ssize_t(said.size())) _exit(1);
        for (char c; read(down[0], &c, 1) > 0;) {
          svc.server().Sweep();
          if (write(up[1], "d", 1) != 1) break;
        }
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    w->ask = down[1];
    w->told = up[0];
    std::string said;
    for (char c; std::count(said.begin(), said.end(), '\n') < 2 && read(up[0], &c, 1) == 1;)
      said += c;
    size_t nl = said.find('\n');
    if (pid < 0 || std::count(said.begin(), said.end(), '\n') < 2) {
      w->error = "the service did not start";
      return w;
    }
    w->url = said.substr(0, nl);
    w->token = said.substr(nl + 1, said.size() - nl - 2);
    std::string t = (std::filesystem::temp_directory_path() / "upload_bench.XXXXXX").string();
    if (!mkdtemp(t.data())) w->error = "no temporary directory";
    w->tmp = t;
    std::atexit([] { std::filesystem::remove_all(theWorld().tmp); });
    return w;
  }();
  return *w;
}

// Has the service delete the objects no file names, so that a long run does not fill the disk.
void sweep(world& w) {
  char c;
  if (write(w.ask, "s", 1) == 1 && read(w.told, &c, 1) == 1) return;
  w.error = "the service is gone";
}

void ignore(uint64_t, uint64_t, uint64_t) {}

// A fresh mount through the C entry points with its cache folder dir.
struct mounted {
  uint64_t h = 0;
  std::string err, dir;

  mounted(world& w, std::string d) : dir(std::move(d)) {
    std::filesystem::remove_all(dir);
    char* e = nullptr;
    h = dc_mount(w.url.c_str(), w.token.c_str(), "bench", dir.c_str(), 1024, 501, 20, ignore, &e);
    if (h == 0) {
      err = e ? e : "no mount";
      std::free(e);
    }
  }
  ~mounted() {
    if (h != 0) dc_unmount(h);
    std::filesystem::remove_all(dir);
  }
  client::FS& fs() const { return *drivecore::get(h); }
};

// Resident memory of this process in MiB: now (VmRSS) or the peak (VmHWM).
double memory(const char* field) {
  std::ifstream s("/proc/self/status");
  for (std::string line; std::getline(s, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  return 0;
}
// Starts a new peak from the memory resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes a file of size bytes on a fresh mount whose cache folder is in base (the temporary
// folder when empty).
void sequential(benchmark::State& state, int64_t size, const std::string& base = "") {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string dir = (base.empty() ? w.tmp : base) + "/write";
  double before = 0, peak = 0;
  static int files = 0;  // every file of the run has a name of its own
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<mounted>(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    before = memory("VmRSS:");
    resetPeak();
    state.ResumeTiming();
    const std::string name = "big" + std::to_string(files++);
    if (std::string e = bench::writeFile(m->h, name, size); !e.empty())
      return state.SkipWithError(e.c_str());
    state.PauseTiming();
    peak = std::max(peak, memory("VmHWM:"));
    if (m->fs().Status().Conflicts != 0) return state.SkipWithError("a change was refused");
    if (dc_remove(m->h, 1, name.c_str(), 0) != 0 || dc_fsync(m->h, 0) != 0)
      return state.SkipWithError("the file could not be removed");
    m.reset();
    sweep(w);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_peak_MiB"] = peak;
}

void BM_SequentialWrite(benchmark::State& state) { sequential(state, kFile); }
BENCHMARK(BM_SequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same with the mount's cache folder in memory (/dev/shm): the staged blocks do not share
// the disk that the service syncs every object to, as they would not with a remote service.
void BM_SequentialWriteCacheInMemory(benchmark::State& state) {
  if (!std::filesystem::is_directory("/dev/shm")) return state.SkipWithError("no /dev/shm");
  sequential(state, kFile, "/dev/shm");
}
BENCHMARK(BM_SequentialWriteCacheInMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_PeakMemory(benchmark::State& state) { sequential(state, 4 * kFile); }
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
