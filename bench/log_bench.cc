// The change log end to end: 10,000 empty files created through the mount's operations and
// committed to the reference service on loopback (the journal on the local disk), timed until
// FsyncDir returns. Reports the operations per second and the Commit calls the sender made, for
// the sender's interval of the C entry points (200 ms) and for none.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "client/fs.h"
#include "objstore/objstore.h"
#include "service/service.h"

namespace {

constexpr int kFiles = 10'000;

void BM_CreateAndCommit(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "log_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  util::Logger quiet([](std::string_view) {});
  service::Settings settings;
  settings.log = &quiet;
  service::TestService svc(settings);
  client::Config c;
  c.Server = svc.url();
  c.Token = svc.token();
  c.CacheDir = tmpl + "/cache";
  c.CacheMax = int64_t{256} << 20;
  c.Interval = std::chrono::milliseconds(state.range(0));
  c.TTL = std::chrono::seconds(1);
  c.log = quiet;
  auto store = std::make_shared<objstore::HTTP>();
  store->Base = svc.url() + "/o";
  store->Token = svc.token();
  c.Obj = store;
  auto m = client::New(c);
  if (!m.ok()) {
    state.SkipWithError(m.err.text().c_str());
    return;
  }
  client::FS& f = *m.value;
  uint64_t batches = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    client::fuse_in_header root;
    root.nodeid = 1;
    client::fuse_mkdir_in mk;
    mk.mode = 0755;
    client::fuse_entry_out e;
    if (f.Mkdir(root, mk, "round-" + std::to_string(round++), e) != 0) {
      state.SkipWithError("mkdir failed");
      break;
    }
    f.FsyncDir(root, client::fuse_fsync_in{});
    uint64_t before;
    {
      std::lock_guard<std::mutex> l(f.mu);
      before = f.batch;
    }
    client::fuse_in_header h;
    h.nodeid = e.nodeid;
    state.ResumeTiming();

    for (int i = 0; i < kFiles; i++) {
      client::fuse_create_in in;
      in.mode = 0644;
      client::fuse_create_out out;
      if (f.Create(h, in, "file-" + std::to_string(i), out) != 0) {
        state.SkipWithError("create failed");
        break;
      }
      client::fuse_in_header fh;
      fh.nodeid = out.entry.nodeid;
      f.Release(fh, client::fuse_release_in{});
    }
    f.FsyncDir(h, client::fuse_fsync_in{});

    state.PauseTiming();
    std::lock_guard<std::mutex> l(f.mu);
    batches += f.batch - before;
    if (f.conflicts != 0) state.SkipWithError("changes were refused");
    state.ResumeTiming();
  }
  f.Close();
  m.value.reset();
  fs::remove_all(tmpl);
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["commits_per_10k"] =
      static_cast<double>(batches) / static_cast<double>(state.iterations());
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(kFiles),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateAndCommit)
    ->ArgName("interval_ms")
    ->Arg(200)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
