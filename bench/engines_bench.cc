// The service's metadata engines under the load of many mounts: commits and operations per
// second of 50 clients over 6 drives, in batches of 1 and of 100 creates, on SQLite (the
// embedded default, the reference) and on PostgreSQL with one and with three instances on one
// database (each drive served by one instance, as the leases make it). Every commit is
// answered only once it is in the database.
//
// The PostgreSQL variants need the test engines:
//   scripts/engines.sh start /tmp/eng
//   CORVANE_TEST_ENGINES=/tmp/eng/engines.env build/bench/engines_bench
//   scripts/engines.sh stop /tmp/eng
// (that PostgreSQL runs without fsync, so its figures are not those of a durable database).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "service/service.h"
#include "service/test_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 50, kDrives = 6;
constexpr auto kRun = 3s;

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

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a;
  f >> a;
  return a;
}

// range(0): 0 SQLite, 1 PostgreSQL; range(1): instances; range(2): operations per batch.
void BM_Clients(benchmark::State& state) {
  bool pg = state.range(0) == 1;
  int instances = static_cast<int>(state.range(1)), batch = static_cast<int>(state.range(2));
  if (pg && service::TestEngine("CORVANE_TEST_PG").empty()) {
    state.SkipWithError("PostgreSQL: set CORVANE_TEST_ENGINES (see the top of this file)");
    return;
  }
  // The SQLite reference: a TestService on its data directory's file, engines file or not.
  const char* env = getenv("CORVANE_TEST_ENGINES");
  std::string engines = env ? env : "";
  if (!pg) unsetenv("CORVANE_TEST_ENGINES");
  auto first = std::make_unique<service::TestService>();
  if (!engines.empty()) setenv("CORVANE_TEST_ENGINES", engines.c_str(), 1);
  std::vector<std::unique_ptr<service::Server>> more;
  std::vector<std::string> urls = {first->url()};
  for (int n = 2; n <= instances; n++) {
    service::Settings s;
    s.dataDir = first->dir();
    s.db = first->db();
    s.listen = "127.0.0.1:0";
    s.instance = static_cast<uint32_t>(n);
    more.push_back(std::make_unique<service::Server>(s));
    if (!more.back()->Start().ok()) return state.SkipWithError("an instance did not start");
    urls.push_back(more.back()->URL());
  }
  // Drives and their tokens; drive d is first greeted at (so served by) instance d % n.
  std::vector<std::string> tokens = {first->token()};
  for (int d = 1; d < kDrives; d++) {
    auto id = service::CreateDrive(first->dir(), "D" + std::to_string(d), 0, 0, first->db());
    std::string path = first->dir() + "/t" + std::to_string(d);
    if (!id.ok() || !service::CreateToken(first->dir(), id.value, path, first->db()).ok())
      return state.SkipWithError("no drive");
    std::ifstream f(path);
    std::string t;
    std::getline(f, t);
    tokens.push_back(t);
  }
  std::atomic<int64_t> commits{0}, failed{0};
  for (auto _ : state) {
    std::barrier go(kClients + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < kClients; i++) {
      ts.emplace_back([&, i] {
        int d = i % kDrives;
        service::TestClient c(urls[d % instances], tokens[d]);
        bool ok = c.Hello() != 0;
        uint64_t next = 0, end = 0;
        go.arrive_and_wait();
        while (ok && !stop.load()) {
          std::vector<proto::Op> ops;
          for (int k = 0; k < batch; k++) {
            if (next == end) {
              auto a = c.Alloc();
              next = a.Start;
              end = a.Start + a.N;
            }
            ops.push_back(mkfile(next++));
          }
          auto r = c.Commit(std::move(ops));
          if (c.status == 200 && r.Refused.empty())
            commits++;
          else
            failed++;
        }
      });
    }
    go.arrive_and_wait();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& t : ts) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (failed.load() > 0) state.SkipWithError("some commits failed");
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(commits.load()), benchmark::Counter::kIsRate);
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(commits.load() * batch), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(pg ? "PostgreSQL" : "SQLite") + ", load " + loadavg());
  more.clear();
}
BENCHMARK(BM_Clients)
    ->ArgNames({"pg", "instances", "batch"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({1, 3, 1})
    ->Args({0, 1, 100})
    ->Args({1, 1, 100})
    ->Args({1, 3, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
