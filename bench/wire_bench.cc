// Encoding and decoding throughput of the two largest bodies a mount handles: a directory
// listing of 10,000 entries and a commit of 1,000 operations.
#include <benchmark/benchmark.h>

#include "proto/records.h"

namespace {

// Builds one directory snapshot with n entries. Names, inode numbers and versions differ from
// entry to entry, and each entry carries exactly one block.
proto::WatchResp listing(int n) {
  proto::WatchResp r;
  proto::DirSnap d;
  d.Dir = 1;
  d.Changed = 77;
  d.Attr.Mode = 0x41ED;
  d.Attr.Nlink = 2;
  for (int i = 0; i < n; i++) {
    proto::Entry e;
    e.Name = "file-" + std::to_string(i) + ".txt";
    e.Ino = 1000 + i;
    // Filled by position, so the order of these values must follow the field order of the
    // attribute type.
    e.Attr = {0x81A4,
              1000,
              1000,
              0,
              1,
              uint64_t(i) * 4096,
              1700000000000000000 + i,
              1700000000000000000 + i,
              1700000000000000000 + i};
    // Packs 7 into the high 32 bits and i into the low ones: i = 5 gives 0x700000005. The 7 is
    // widened first because shifting a 32-bit value by 32 is undefined.
    e.Ver = (uint64_t(7) << 32) | i;
    // A hundred consecutive entries share a segment name, while offsets keep growing across
    // segments: i = 250 gives "seg/7/2" at 1024000.
    e.Blocks = {proto::Block{0, "seg/7/" + std::to_string(i / 100), int64_t(i) * 4096, 4096}};
    d.Entries.push_back(std::move(e));
  }
  r.Dirs.push_back(std::move(d));
  return r;
}

proto::CommitReq commit(int n) {
  proto::CommitReq c;
  c.Batch = 12;
  c.Nonce = 0x1234567890ABCDEF;
  c.Seg = "seg/7/12";
  c.SegSize = 123456;
  c.LastWins = true;
  c.Again = true;
  for (int i = 0; i < n; i++) {
    proto::Op op;
    op.Kind = proto::kCreate;
    op.Dir = 1;
    op.Ino = 5000 + i;
    op.Name = "new-" + std::to_string(i);
    op.Attr = {
        0x81A4, 1000, 1000, 0, 1, 0, 1700000000000000000, 1700000000000000000, 1700000000000000000};
    op.Time = 1700000000000000000 + i;
    op.New = (uint64_t(7) << 32) | i;
    c.Ops.push_back(std::move(op));
  }
  return c;
}

// The caller builds v beforehand, so the loop times encoding alone, including the allocation and
// release of the string.
template <class T>
void encode(benchmark::State& st, const T& v, int records) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string s = wire::Encode(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
  // The rate is records times iterations over time; inverting it gives seconds per record. A 2 ms
  // pass over 10,000 records yields 2e-7, which the console prints as 200n.
  st.counters["ns/record"] = benchmark::Counter(
      double(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class T>
void decode(benchmark::State& st, const T& v, int records) {
  // Encoded once, outside the timed loop.
  std::string s = wire::Encode(v);
  for (auto _ : st) {
    // A new object for each pass, so no pass reuses storage from the last; its destruction is
    // timed too.
    T out;
    if (!wire::Decode(s, out).ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(s.size()));
  st.counters["ns/record"] = benchmark::Counter(
      double(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The last argument must equal the count given to the builder, since the per-record figure is
// computed from it.
void BM_EncodeListing10k(benchmark::State& st) { encode(st, listing(10000), 10000); }
void BM_DecodeListing10k(benchmark::State& st) { decode(st, listing(10000), 10000); }
void BM_EncodeCommit1k(benchmark::State& st) { encode(st, commit(1000), 1000); }
void BM_DecodeCommit1k(benchmark::State& st) { decode(st, commit(1000), 1000); }

BENCHMARK(BM_EncodeListing10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeListing10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCommit1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCommit1k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
