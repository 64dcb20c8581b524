// The node table: Lookup and GetAttr of a warm table of 100,000 nodes on 1 and 8 threads, and
// the load of a directory of 100,000 entries (decoding the service's answer, then merging it),
// with the table's memory per node.
//
// The mount is made without New and fed its listing directly, so nothing here waits for a
// service; its clock stands still, so no listing goes stale during a run.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <mutex>
#include <string>

#include "client/fs.h"
#include "wire/wire.h"

namespace {

constexpr int kEntries = 100'000;

std::string nameOf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "f%07d", i);  // 8 bytes: held inside the string itself
  return b;
}

// The service's answer for a root of n files, encoded as it travels.
std::string rootAnswer(int n, bool withBlocks) {
  proto::WatchResp r;
  proto::DirSnap& s = r.Dirs.emplace_back();
  s.Dir = 1;
  s.Changed = 1;
  s.Attr.Mode = proto::kDir | 0755;
  s.Entries.reserve(n);
  for (int i = 0; i < n; i++) {
    proto::Entry& e = s.Entries.emplace_back();
    e.Name = nameOf(i);
    e.Ino = 1000 + i;
    e.Attr.Mode = proto::kReg | 0644;
    e.Attr.Nlink = 1;
    e.Attr.Size = 4096 + i;
    e.Attr.Mtime = e.Attr.Ctime = e.Attr.Atime = 1'700'000'000'000'000'000 + i;
    e.Ver = 1;
    if (withBlocks) e.Blocks.push_back(proto::Block{0, "blk/7/" + std::to_string(i), 0, 4096});
  }
  return wire::Encode(r);
}

util::FakeClock& still() {
  static util::FakeClock c;
  return c;
}

// A mount holding only its root node, as New leaves it before the first load.
std::unique_ptr<client::FS> emptyMount() {
  client::Config c;
  c.Server = "http://127.0.0.1:9";  // never called
  c.TTL = std::chrono::seconds(1);
  c.clock = &still();
  auto fs = std::make_unique<client::FS>(std::move(c));
  std::lock_guard<std::mutex> l(fs->mu);
  client::nodeRef r = client::newNode();
  r->ino = 1;
  r->typ = proto::kDir;
  r->parent = 1;
  fs->nodes.put(1, r.get());
  return fs;
}

void load(client::FS& fs, const proto::DirSnap& s) {
  std::lock_guard<std::mutex> l(fs.mu);
  client::node* root = fs.nodes.find(1);
  benchmark::DoNotOptimize(fs.took(root, s, 0, root->dir().notices));
}

client::FS& warmMount() {
  static std::unique_ptr<client::FS> fs = [] {
    auto m = emptyMount();
    proto::WatchResp r;
    if (wire::Decode(rootAnswer(kEntries, false), r) || r.Dirs.size() != 1) std::abort();
    load(*m, r.Dirs[0]);
    return m;
  }();
  return *fs;
}

void BM_LookupGetAttr(benchmark::State& state) {
  client::FS& fs = warmMount();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  client::fuse_in_header h;
  client::fuse_entry_out e;
  client::fuse_attr_out a;
  std::string name;
  for (auto _ : state) {
    int k = static_cast<int>(i++ % kEntries);
    name = nameOf(k);
    h.nodeid = 1;
    if (fs.Lookup(h, name, e) != 0) state.SkipWithError("lookup failed");
    h.nodeid = e.nodeid;
    if (fs.GetAttr(h, client::fuse_getattr_in{}, a) != 0) state.SkipWithError("getattr failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * 2);  // operations: a Lookup and a GetAttr each
}
BENCHMARK(BM_LookupGetAttr)->Threads(1)->Threads(8)->UseRealTime();

// Decoding and merging a listing of 100,000 names into a mount that has none of them yet, and
// the bytes the table holds afterwards per node (the decoded answer freed). Arg 1: each entry
// names one block of the file, as a listing of written files does.
void BM_LoadDirectory(benchmark::State& state) {
  const bool blocks = state.range(0) != 0;
  const std::string body = rootAnswer(kEntries, blocks);
  double perNode = 0, decodeNs = 0, mergeNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fs = emptyMount();
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    auto r = std::make_unique<proto::WatchResp>();
    if (wire::Decode(body, *r)) state.SkipWithError("decode failed");
    auto t1 = std::chrono::steady_clock::now();
    load(*fs, r->Dirs[0]);
    auto t2 = std::chrono::steady_clock::now();

    state.PauseTiming();
    r.reset();
    size_t after = mallinfo2().uordblks;
    perNode = static_cast<double>(after - before) / kEntries;
    decodeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    mergeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    {
      std::lock_guard<std::mutex> l(fs->mu);
      if (fs->nodes.size() != kEntries + 1) state.SkipWithError("not every entry became a node");
    }
    fs.reset();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bytes_per_node"] = perNode;
  state.counters["decode_ms"] = decodeNs / n / 1e6;
  state.counters["merge_ms"] = mergeNs / n / 1e6;
}
BENCHMARK(BM_LoadDirectory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
