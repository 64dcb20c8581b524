// Restart after a crash: a mount left 10,000 journaled entries (file creates), 100 of them
// carrying a block that waits on the disk to be stored (1 MiB and one byte each, the smallest
// block stored as an object of its own). Timed from New to its return, when the mount is ready:
// the journal read and rebuilt, the 100 blocks stored again and every entry committed to the
// reference service on loopback. Reports the entries and blocks taken over and the Commit calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "objstore/objstore.h"
#include "service/service.h"

namespace {

constexpr int kEntries = 10'000;
constexpr int kStaged = 100;
constexpr size_t kBlock = (size_t{1} << 20) + 1;

// A store that takes nothing: the first mount's blocks stay staged.
class refusingStore : public objstore::Store {
 public:
  util::Result<std::string> Get(const std::string& key) override {
    return util::Error::Wrap(key + ": object not found", objstore::ErrNotFound);
  }
  util::Error Put(const std::string&, std::string_view) override {
    return util::Error::New("the store is down");
  }
};

int createFile(client::FS& f, const std::string& name, const std::string& data) {
  client::fuse_in_header h;
  h.nodeid = 1;
  client::fuse_create_in in;
  in.mode = 0644;
  client::fuse_create_out out;
  if (int st = f.Create(h, in, name, out)) return st;
  client::fuse_in_header fh;
  fh.nodeid = out.entry.nodeid;
  int st = 0;
  if (!data.empty()) {
    client::fuse_write_in w;
    w.fh = out.open.fh;
    w.size = static_cast<uint32_t>(data.size());
    client::fuse_write_out wo;
    st = f.Write(fh, w, data.data(), wo);
    if (st == 0) st = f.Flush(fh, client::fuse_flush_in{});
  }
  f.Release(fh, client::fuse_release_in{});
  return st;
}

// A mount of svc's drive with its cache folder in dir and a 1 GiB cache.
client::Config mountConfig(service::TestService& svc, const std::string& dir,
                           const util::Logger& quiet, util::Duration interval) {
  client::Config c;
  c.Server = svc.url();
  c.Token = svc.token();
  c.CacheDir = dir;
  c.CacheMax = int64_t{1} << 30;
  c.Interval = interval;
  c.log = quiet;
  return c;
}

// Leaves in dir what a mount killed before it sent anything leaves: the journal and the staged
// blocks. The mount ends without Close, as a killed one would.
std::string leaveJournal(service::TestService& svc, const std::string& dir,
                         const util::Logger& quiet) {
  client::Config c = mountConfig(svc, dir, quiet, std::chrono::hours(1));
  c.Obj = std::make_shared<refusingStore>();
  auto m = client::New(c);
  if (!m.ok()) return m.err.text();
  client::FS& f = *m.value;
  // The blocks first, so that the head of the log waits for them and no writer is held back.
  for (int i = 0; i < kStaged; i++)
    if (createFile(f, "b" + std::to_string(i), std::string(kBlock, char('a' + i % 26))) != 0)
      return "a file with a block could not be written";
  for (int i = kStaged; i < kEntries; i++)
    if (createFile(f, "e" + std::to_string(i), "") != 0) return "a file could not be created";
  if (f.cache->status().Staged != kStaged * static_cast<int64_t>(kBlock + 4))
    return "the blocks were not staged";
  m.value.reset();
  auto r = client::readJournal(dir);
  if (!r || r->ops.size() != kEntries) return "the journal does not hold every entry";
  return "";
}

void BM_RestartSendsWhatTheJournalHolds(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "recover_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  util::Logger quiet([](std::string_view) {});
  service::Settings settings;
  settings.log = &quiet;
  int round = 0;
  double commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service::TestService svc(settings);
    const std::string dir = tmpl + "/cache" + std::to_string(round++);
    if (std::string e = leaveJournal(svc, dir, quiet); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    client::Config c = mountConfig(svc, dir, quiet, std::chrono::milliseconds(200));
    state.ResumeTiming();

    auto m = client::New(c);

    state.PauseTiming();
    if (!m.ok()) {
      state.SkipWithError(m.err.text().c_str());
      break;
    }
    {
      std::lock_guard<std::mutex> l(m.value->mu);
      if (m.value->flushed != m.value->tail || m.value->batch == 0) {
        state.SkipWithError("the log taken over was not committed");
        break;
      }
      commits += static_cast<double>(m.value->batch);
    }
    m.value->Close();
    m.value.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  fs::remove_all(tmpl);
  state.counters["entries"] = kEntries;
  state.counters["staged_blocks"] = kStaged;
  state.counters["commits"] = benchmark::Counter(commits, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RestartSendsWhatTheJournalHolds)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
