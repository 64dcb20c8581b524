// CRC-32C throughput over buffers of the sizes the core checks: journal records (4 KiB), a
// small inline block (1 MiB) and a whole object (16 MiB). Bytes per second are reported as
// bytes_per_second; divide by 1e9 for GB/s. A plain memcpy of the same size runs beside it,
// for the cost of checking beside the cost of copying each byte once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "util/crc32c.h"

namespace {

std::string buffer(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; i++) b[i] = char(i * 131 + (i >> 9));
  return b;
}

void BM_Crc32c(benchmark::State& state) {
  const std::string b = buffer(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::Crc32c(b));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_Copy(benchmark::State& state) {
  const std::string b = buffer(size_t(state.range(0)));
  std::string out(b.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Copy)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
