// The drive service over loopback HTTP: commits per second of batches of 1 and of 100
// operations (each durable before its answer), and what a held poll costs: the time from a
// commit to the answer of a poll it wakes, and the memory that 200 held polls take. Then the
// durable store of one object on the local disk, as a row of the store's database and as a
// file of its own, beside a write of the same bytes over a file and its sync (the floor of
// any durable write), and the same object stored through the object proxy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "service/objects.h"
#include "service/service.h"
#include "service/test_client.h"

namespace {

using namespace std::chrono_literals;

proto::Op mkfile(uint64_t ino) {
  proto::Op op;
  op.Kind = proto::kCreate;
  op.Dir = 1;
  op.Name = "f" + std::to_string(ino);
  op.Ino = ino;
  op.Attr.Mode = proto::kReg | 0644;
  op.New = 1;
  return op;
}

// Commits batches of state.range(0) creates of new files, one batch per iteration.
void BM_Commit(benchmark::State& state) {
  service::TestService svc;
  service::TestClient c(svc.url(), svc.token());
  c.Hello();
  uint64_t next = 0, end = 0;
  for (auto _ : state) {
    std::vector<proto::Op> ops;
    for (int i = 0; i < state.range(0); i++) {
      if (next == end) {
        state.PauseTiming();
        auto a = c.Alloc();
        next = a.Start;
        end = a.Start + a.N;
        state.ResumeTiming();
      }
      ops.push_back(mkfile(next++));
    }
    auto r = c.Commit(std::move(ops));
    if (c.status != 200 || !r.Refused.empty()) state.SkipWithError("commit failed");
  }
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// One held poll, woken by a commit of another client: the time from the commit's start to
// the poll's answer.
void BM_HeldPollWake(benchmark::State& state) {
  service::Settings s;
  s.pollHold = 30s;
  service::TestService svc(s);
  service::TestClient w(svc.url(), svc.token()), p(svc.url(), svc.token());
  w.Hello();
  p.Hello();
  auto a = w.Alloc();
  uint64_t next = a.Start;
  proto::Pos pos = p.Call<proto::PollResp>("Poll", proto::PollReq{}).Pos;
  for (auto _ : state) {
    state.PauseTiming();
    auto held = std::async(std::launch::async,
                           [&] { return p.Call<proto::PollResp>("Poll", proto::PollReq{pos}); });
    std::this_thread::sleep_for(2ms);  // let the poll reach its hold
    state.ResumeTiming();
    w.Commit({mkfile(next++)});
    auto r = held.get();
    if (r.Changed.empty()) state.SkipWithError("the poll was not woken");
    pos = r.Pos;
  }
}
BENCHMARK(BM_HeldPollWake)->UseRealTime()->Unit(benchmark::kMicrosecond);

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The resident memory of the whole process (service and callers) per held poll, with 200
// held at once; each iteration holds them and wakes them all with one commit.
void BM_HeldPollMemory(benchmark::State& state) {
  constexpr int kPolls = 200;
  service::Settings s;
  s.pollHold = 30s;
  service::TestService svc(s);
  service::TestClient w(svc.url(), svc.token());
  w.Hello();
  uint64_t next = w.Alloc().Start;
  proto::Pos pos = w.Call<proto::PollResp>("Poll", proto::PollReq{}).Pos;
  std::vector<std::unique_ptr<service::TestClient>> clients;
  for (int i = 0; i < kPolls; i++)
    clients.push_back(std::make_unique<service::TestClient>(svc.url(), svc.token()));
  double perPoll = 0;
  for (auto _ : state) {
    long before = rssKiB();
    std::vector<std::future<proto::PollResp>> held;
    for (auto& c : clients)
      held.push_back(std::async(std::launch::async, [&c, pos] {
        return c->Call<proto::PollResp>("Poll", proto::PollReq{pos});
      }));
    std::this_thread::sleep_for(300ms);
    perPoll = static_cast<double>(rssKiB() - before) * 1024 / kPolls;
    w.Commit({mkfile(next++)});
    for (auto& h : held) {
      proto::PollResp r = h.get();
      if (r.Changed.empty()) state.SkipWithError("a poll was not woken");
      pos = r.Pos;
    }
  }
  state.counters["bytes/held poll"] = perPoll;
}
BENCHMARK(BM_HeldPollMemory)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A fresh folder below TMPDIR, removed at the end.
struct tempDir {
  tempDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/corvane-put-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~tempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// One durable Put of range(0) KiB into the local store: range(1) 1 for a row of its
// database, 0 for a file (the store's only way before it had the database).
void BM_StorePut(benchmark::State& state) {
  tempDir dir;
  service::FileObjects o(dir.path + "/objects", state.range(1) ? int64_t{64} << 20 : -1);
  if (dir.path.empty() || !o.Init().ok()) return state.SkipWithError("no store");
  std::string data(static_cast<size_t>(state.range(0)) << 10, 'x');
  int64_t n = 0;
  auto put = [&] {
    bool existed = false;
    return o.Put(1, "seg/1/" + std::to_string(++n), data, existed).ok() && !existed;
  };
  // The database's log first grows to its working size, and is written over from then on.
  int64_t warm = std::min<int64_t>(400, std::max<int64_t>(16, (int64_t{16} << 20) / data.size()));
  for (int64_t i = 0; i < warm; i++)
    if (!put()) return state.SkipWithError("the put failed");
  for (auto _ : state)
    if (!put()) state.SkipWithError("the put failed");
}
BENCHMARK(BM_StorePut)
    ->ArgsProduct({{4, 64, 256, 512, 1024}, {1, 0}})
    ->ArgNames({"KiB", "row"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Puts of range(0) KiB from 16 writers at once, as many mounts store their batches' segments:
// range(1) 1 for rows of the database (Puts arriving together share a sync), 0 for files.
void BM_StorePutParallel(benchmark::State& state) {
  constexpr int kWriters = 16, kEach = 8;
  tempDir dir;
  service::FileObjects o(dir.path + "/objects", state.range(1) ? int64_t{64} << 20 : -1);
  if (dir.path.empty() || !o.Init().ok()) return state.SkipWithError("no store");
  std::string data(static_cast<size_t>(state.range(0)) << 10, 'x');
  std::atomic<int64_t> n{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kWriters; t++)
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; i++) {
          bool existed = false;
          if (!o.Put(1, "seg/1/" + std::to_string(++n), data, existed).ok() || existed)
            failed = true;
        }
      });
    for (auto& t : ts) t.join();
  }
  if (failed) state.SkipWithError("a put failed");
  state.SetItemsProcessed(state.iterations() * kWriters * kEach);
}
BENCHMARK(BM_StorePutParallel)
    ->ArgsProduct({{4, 64}, {1, 0}})
    ->ArgNames({"KiB", "row"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: range(0) KiB written over the start of one file, then fdatasync.
void BM_OverwriteSync(benchmark::State& state) {
  tempDir dir;
  std::string data(static_cast<size_t>(state.range(0)) << 10, 'x');
  int fd = open((dir.path + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || pwrite(fd, data.data(), data.size(), 0) < 0 || fsync(fd) != 0)
    return state.SkipWithError("no file");
  for (auto _ : state)
    if (pwrite(fd, data.data(), data.size(), 0) < 0 || fdatasync(fd) != 0)
      state.SkipWithError("the write failed");
  close(fd);
}
BENCHMARK(BM_OverwriteSync)
    ->Arg(4)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A segment of range(0) KiB stored through the object proxy, as a mount stores a batch's.
void BM_ProxyPut(benchmark::State& state) {
  service::TestService svc;
  service::TestClient c(svc.url(), svc.token());
  c.Hello();
  std::string data(static_cast<size_t>(state.range(0)) << 10, 'x');
  int64_t n = 0;
  for (auto _ : state)
    if (c.Put("seg/1/" + std::to_string(++n), data) != 201) state.SkipWithError("the put failed");
}
BENCHMARK(BM_ProxyPut)->Arg(4)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
