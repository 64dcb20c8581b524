// The crash test's workload: mounts a drive through the C entry points and writes the files of
// crash_testing.h until it is done or killed, reporting on descriptor 3 what it has closed and
// synced.
//
//   crash_workload SERVER TOKEN CACHE_DIR SEED
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/crash_testing.h"
#include "mac/drivecore/drivecore.h"

namespace {

void report(const std::string& line) {
  std::string l = line + "\n";
  // The test reads every line; a short write to a pipe of this size does not happen.
  if (write(client::crash::kReportFd, l.data(), l.size()) < 0) _exit(2);
}

[[noreturn]] void fail(const std::string& what, int st) {
  report("error " + what + ": " + std::to_string(st));
  _exit(1);
}

void noNotice(uint64_t, uint64_t, uint64_t) {}

}  // namespace

int main(int argc, char** argv) {
  namespace crash = client::crash;
  if (argc != 5) {
    fprintf(stderr, "usage: crash_workload SERVER TOKEN CACHE_DIR SEED\n");
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  char* err = nullptr;
  uint64_t h =
      dc_mount(argv[1], argv[2], "crash", argv[3], 512, getuid(), getgid(), noNotice, &err);
  if (h == 0) {
    report(std::string("error mount: ") + (err ? err : "?"));
    return 1;
  }
  report("mounted");
  for (int i = 0; i < crash::kFiles; i++) {
    dc_attr a;
    if (int st = dc_create(h, 1, crash::fileName(i).c_str(), 0, 0644, nullptr, &a))
      fail("create", st);
    if (int st = dc_open(h, a.ino)) fail("open", st);
    const uint64_t size = crash::fileSize(i);
    for (uint64_t off = 0; off < size; off += crash::kPiece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(crash::kPiece, size - off));
      const std::string piece = crash::contentOf(seed, i, off, n);
      if (int st = dc_write(h, a.ino, off, piece.data(), piece.size())) fail("write", st);
    }
    if (int st = dc_close(h, a.ino)) fail("close", st);
    report("closed " + std::to_string(i));
    if ((i + 1) % crash::kSyncEvery == 0) {
      if (int st = dc_fsync(h, 0)) fail("fsync", st);
      report("synced " + std::to_string(i));
    }
  }
  report("done");
  dc_unmount(h);
  return 0;
}
