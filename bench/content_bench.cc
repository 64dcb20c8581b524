// Reading file content end to end: a file of 1 GiB (64 objects of 16 MiB) stored in the
// reference service on loopback, read front to back in 1 MiB requests through dc_read.
//
//   BM_ColdRead      a fresh mount with an empty cache: every object is fetched from the store
//                    and written to the cache on the way
//   BM_RawGet        the same 64 objects fetched one after the other through a fresh mount's own
//                    object store (its signing, HTTP client and connection pool), nothing else
//   BM_RawGetToFile  the same, each object also written to a file as the cache writes it
//   BM_WarmRead      the same file again from a mount whose cache holds every object
//   BM_CacheFiles    the cache's files read directly in 1 MiB pieces, checksums not looked at
//
// The figures that matter are the ratios ColdRead/RawGet and WarmRead/CacheFiles of the bytes
// per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

world& theWorld() {
  static world* w = [] {
    auto* w = new world;
    service::Settings s;
    s.log = &w->quiet;
    w->svc = std::make_unique<service::TestService>(s);
    std::string t = (std::filesystem::temp_directory_path() / "content_bench.XXXXXX").string();
    if (!mkdtemp(t.data())) {
      w->error = "no temporary directory";
      return w;
    }
    w->tmp = t;
    // The service's data folder (a GiB) and the mounts' folders go when the run ends.
    std::atexit([] {
      world& w = theWorld();
      w.svc.reset();
      std::filesystem::remove_all(w.tmp);
    });
    service::TestClient c(w->svc->url(), w->svc->token());
    uint32_t client = c.Hello();
    uint64_t ino = c.Alloc().Start;
    proto::Op op;
    op.Kind = proto::kCreate;
    op.Dir = 1;
    op.Name = "big";
    op.Ino = ino;
    op.Attr.Mode = proto::kReg | 0644;
    op.Attr.Size = uint64_t(kFile);
    op.New = 1;
    std::string obj(size_t(kBlock), '\0');
    for (int i = 0; i < kObjects; i++) {
      std::string key = "blk/" + std::to_string(client) + "/" + std::to_string(i + 1);
      for (size_t j = 0; j < obj.size(); j += 4096) obj[j] = char(i + j / 4096);
      if (c.Put(key, obj) / 100 != 2) {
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

void BM_ColdRead(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<char> buf(kRequest);
  const std::string dir = w.tmp + "/cold";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto m = std::make_unique<mounted>(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    state.ResumeTiming();
    if (!readAll(*m, buf)) return state.SkipWithError("a read failed");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The 64 objects fetched through a fresh mount's own object store (its signing, its HTTP
// client and connection pool); with toFile, each is also written to a file, as the cache does.
void rawGets(benchmark::State& state, bool toFile) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string dir = w.tmp + "/raw";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto m = std::make_unique<mounted>(w, dir);
    if (!m->err.empty()) return state.SkipWithError(m->err.c_str());
    objstore::Store& store = *m->fs().conf.Obj;
    state.ResumeTiming();
    for (const std::string& k : w.keys) {
      util::Result<std::string> r = store.Get(k);
      if (!r.ok() || int64_t(r.value.size()) != kBlock) return state.SkipWithError("a GET failed");
      if (toFile) {
        std::string path = dir + "/" + client::cacheName(k);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, r.value.data(), r.value.size()) != ssize_t(r.value.size()))
          return state.SkipWithError("a write failed");
        ::close(fd);
      }
      benchmark::DoNotOptimize(r.value.data());
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
void BM_RawGet(benchmark::State& state) { rawGets(state, false); }
void BM_RawGetToFile(benchmark::State& state) { rawGets(state, true); }
BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RawGetToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The mount whose cache holds every object, filled by one cold read; kept for the run.
const mounted* warm(world& w, std::string& err) {
  static std::unique_ptr<mounted> m;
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

}  // namespace

BENCHMARK_MAIN();
