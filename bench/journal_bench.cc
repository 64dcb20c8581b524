// The journal's cost per log entry: records of a typical create (kind 2) appended per second,
// and the bytes each takes on the disk. Syncs are left out (they come once a second or per
// batch, not per record); FrameCreate shows the share of encoding and framing alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "client/journal.h"

namespace {

proto::jop typicalCreate(uint64_t ino) {
  proto::Op o;
  o.Kind = proto::kCreate;
  o.Dir = 1234;
  o.Ino = ino;
  o.Name = "report-" + std::to_string(ino) + ".txt";
  o.Attr.Mode = proto::kReg | 0644;
  o.Attr.Uid = 501;
  o.Attr.Gid = 20;
  o.Attr.Nlink = 1;
  o.Attr.Atime = o.Attr.Mtime = o.Attr.Ctime = 1'767'000'000'123'456'789;
  o.Time = o.Attr.Mtime;
  o.New = (uint64_t{7} << 32) | ino;
  proto::jop j;
  j.Op = o;
  return j;
}

void BM_JournalAppendCreate(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "journal_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  proto::jrec h;
  h.Client = 7;
  h.Drive = 1;
  int64_t bytes = 0, records = 0;
  {
    client::journal j(tmpl + "/cache");
    j.begin(h, {});
    int64_t start = j.length();
    uint64_t seq = 0;
    for (auto _ : state) {
      seq++;
      j.op(seq, typicalCreate(100'000 + seq));
      if (seq % 200'000 == 0) {  // keep the file to a bounded size
        state.PauseTiming();
        bytes += j.length() - start;
        records += 200'000;
        j.begin(h, {});
        start = j.length();
        state.ResumeTiming();
      }
    }
    if (j.broken()) state.SkipWithError("the journal failed");
    bytes += j.length() - start;
    records += static_cast<int64_t>(seq % 200'000);
  }
  fs::remove_all(tmpl);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] =
      records ? static_cast<double>(bytes) / static_cast<double>(records) : 0;
}
BENCHMARK(BM_JournalAppendCreate);

void BM_JournalFrameCreate(benchmark::State& state) {
  proto::jrec r;
  r.Kind = proto::kJOp;
  uint64_t seq = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    r.Seq = ++seq;
    r.Op = typicalCreate(100'000 + seq);
    auto f = client::frameRecord(r);
    bytes = f.value.size();
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JournalFrameCreate);

}  // namespace

BENCHMARK_MAIN();
