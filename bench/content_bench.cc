// Reading file content end to end: a file of 1 GiB (64 objects of 16 MiB) stored in the
// reference service on loopback, read front to back in 1 MiB requests through the mount's Read.
//
//   BM_ColdRead     a fresh mount with an empty cache: every object is fetched through the
//                   object proxy and written to the cache on the way
//   BM_RawGet       the same 64 objects fetched one after the other with the same HTTP store
//                   and a fresh connection pool, nothing else done with them
//   BM_WarmRead     the same file again from a mount whose cache holds every object
//   BM_CacheFiles   the cache's files read directly in 1 MiB pieces, checksums not looked at
//
// The figures that matter are the ratios ColdRead/RawGet and WarmRead/CacheFiles of the bytes
// per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/cache.h"
#include "client/fs.h"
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

std::shared_ptr<objstore::HTTP> proxy(const world& w) {
  auto s = std::make_shared<objstore::HTTP>();
  s->Base = w.svc->url() + "/o";
  s->Token = w.svc->token();
  return s;
}

// A mount of the drive with the cache folder dir.
std::unique_ptr<client::FS> mount(world& w, const std::string& dir, std::string& err) {
  client::Config c;
  c.Server = w.svc->url();
  c.Token = w.svc->token();
  c.CacheDir = dir;
  c.CacheMax = int64_t{4} << 30;
  c.log = w.quiet;
  c.Obj = proxy(w);
  auto m = client::New(c);
  if (!m.ok()) {
    err = m.err.text();
    return nullptr;
  }
  return std::move(m.value);
}

// Reads the whole file in 1 MiB requests; false when a read failed or gave wrong bytes.
bool readAll(client::FS& fs, std::vector<char>& buf) {
  client::fuse_in_header h;
  h.nodeid = 1;
  client::fuse_entry_out e;
  if (fs.Lookup(h, "big", e) != 0) return false;
  h.nodeid = e.nodeid;
  client::fuse_read_in in;
  in.size = uint32_t(kRequest);
  for (int64_t off = 0; off < kFile; off += int64_t(kRequest)) {
    in.offset = uint64_t(off);
    size_t n = 0;
    if (fs.Read(h, in, buf.data(), n) != 0 || n != kRequest) return false;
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
    std::string err;
    auto fs = mount(w, dir, err);
    if (!fs) return state.SkipWithError(err.c_str());
    state.ResumeTiming();
    if (!readAll(*fs, buf)) return state.SkipWithError("a read failed");
    state.PauseTiming();
    fs->Close();
    fs.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RawGet(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto store = proxy(w);
    state.ResumeTiming();
    for (const std::string& k : w.keys) {
      util::Result<std::string> r = store->Get(k);
      if (!r.ok() || int64_t(r.value.size()) != kBlock) return state.SkipWithError("a GET failed");
      benchmark::DoNotOptimize(r.value.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kFile);
}
BENCHMARK(BM_RawGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The mount whose cache holds every object, filled by one cold read.
client::FS* warm(world& w, std::string& err) {
  static std::unique_ptr<client::FS> fs;
  if (fs) return fs.get();
  const std::string dir = w.tmp + "/warm";
  std::filesystem::remove_all(dir);
  fs = mount(w, dir, err);
  if (!fs) return nullptr;
  std::vector<char> buf(kRequest);
  if (!readAll(*fs, buf)) {
    err = "the filling read failed";
    fs.reset();
  }
  return fs.get();
}

void BM_WarmRead(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::string err;
  client::FS* fs = warm(w, err);
  if (!fs) return state.SkipWithError(err.c_str());
  std::vector<char> buf(kRequest);
  for (auto _ : state)
    if (!readAll(*fs, buf)) return state.SkipWithError("a read failed");
  state.SetBytesProcessed(state.iterations() * kFile);
  state.counters["hits"] = double(fs->cache->hits.load());
}
BENCHMARK(BM_WarmRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_CacheFiles(benchmark::State& state) {
  world& w = theWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::string err;
  client::FS* fs = warm(w, err);
  if (!fs) return state.SkipWithError(err.c_str());
  std::vector<int> fds;
  for (const std::string& k : w.keys) {
    std::string path = fs->cache->dir + "/" + client::cacheName(k);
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
