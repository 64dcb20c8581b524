// The change log end to end: 10,000 empty files created through the mount's operations and
// committed to the reference service on loopback (the journal on the local disk), timed until
// FsyncDir returns. Reports the operations per second and the Commit calls the sender made, for
// the sender's interval of the C entry points (200 ms) and for none.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/fs.h"
#include "objstore/objstore.h"
#include "service/service.h"

namespace {

constexpr int kFiles = 10'000;

// A temporary cache folder and the reference service on loopback, with a mount's configuration
// for them; the folder is removed at the end.
struct benchDrive {
  util::Logger quiet{[](std::string_view) {}};
  std::string dir;
  std::optional<service::TestService> svc;

  bool start(benchmark::State& state) {
    dir = (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
    if (!mkdtemp(dir.data())) {
      dir.clear();
      state.SkipWithError("no temporary directory");
      return false;
    }
    service::Settings settings;
    settings.log = &quiet;
    svc.emplace(settings);
    return true;
  }
  client::Config config(util::Duration interval) {
    client::Config c;
    c.Server = svc->url();
    c.Token = svc->token();
    c.CacheDir = dir + "/cache";
    c.CacheMax = int64_t{256} << 20;
    c.Interval = interval;
    c.log = quiet;
    return c;
  }
  ~benchDrive() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void BM_CreateAndCommit(benchmark::State& state) {
  benchDrive d;
  if (!d.start(state)) return;
  service::TestService& svc = *d.svc;
  client::Config c = d.config(std::chrono::milliseconds(state.range(0)));
  c.TTL = std::chrono::seconds(1);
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

// Journal bytes per file made as an unpacker makes it: create, write (0 or 4 KiB), close, then
// set its times. Each file's growth of the journal is measured alone, so a commit that begins
// the journal anew meanwhile is left out rather than counted.
void BM_JournalPerFile(benchmark::State& state) {
  constexpr int kMade = 1000;
  benchDrive d;
  if (!d.start(state)) return;
  client::Config c = d.config(std::chrono::hours(1));
  auto m = client::New(c);
  if (!m.ok()) {
    state.SkipWithError(m.err.text().c_str());
    return;
  }
  client::FS& f = *m.value;
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  int64_t grown = 0, made = 0;
  int round = 0;
  for (auto _ : state) {
    client::fuse_in_header root;
    root.nodeid = 1;
    std::string prefix = std::to_string(round++) + "-";
    for (int i = 0; i < kMade; i++) {
      int64_t before = f.j->length();
      client::fuse_create_in in;
      in.mode = 0644;
      client::fuse_create_out out;
      if (f.Create(root, in, prefix + std::to_string(i), out) != 0) {
        state.SkipWithError("create failed");
        break;
      }
      client::fuse_in_header fh;
      fh.nodeid = out.entry.nodeid;
      if (!content.empty()) {
        client::fuse_write_in w;
        w.fh = out.open.fh;
        w.size = static_cast<uint32_t>(content.size());
        client::fuse_write_out wo;
        f.Write(fh, w, content.data(), wo);
      }
      f.Release(fh, client::fuse_release_in{});
      client::fuse_setattr_in sa;
      sa.valid = client::FATTR_ATIME | client::FATTR_MTIME;
      sa.atime = sa.mtime = 1'600'000'000;
      client::fuse_attr_out ao;
      f.SetAttr(fh, sa, ao);
      int64_t after = f.j->length();
      if (after >= before) {
        grown += after - before;
        made++;
      }
    }
  }
  f.Close();
  m.value.reset();
  state.counters["journal_bytes_per_file"] =
      made ? static_cast<double>(grown) / static_cast<double>(made) : 0;
}
BENCHMARK(BM_JournalPerFile)
    ->ArgName("bytes")
    ->Arg(0)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
