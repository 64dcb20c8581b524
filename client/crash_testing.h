// What the crash workload writes, shared by the workload (crash_workload.cc), which writes it
// through the C entry points until it is killed, and the crash test (crash_test.cc), which
// checks what a later mount reads against it.
//
// The workload creates the files "f0", "f1", ... in the drive's root, one after the other. File
// i has fileSize(i) bytes, written from offset 0 in pieces of at most kPiece bytes (one dc_write
// each), then closed; every kSyncEvery files the whole mount is synced. Byte j of file i is
// contentAt(seed, i, j), so both sides know every byte without passing it.
//
// Lines the workload writes on its report descriptor (kReportFd), each ending in "\n":
//   "mounted"       dc_mount returned a handle
//   "closed <i>"    dc_close of file i returned 0: its whole content is handed to the log
//   "synced <i>"    dc_fsync of the mount returned 0 after file i was closed: files 0..i are
//                   in the drive
//   "done"          every file is written and synced; the workload unmounts and exits 0
//   "error <text>"  an entry point failed; the workload exits 1
#pragma once

#include <cstdint>
#include <string>

namespace client {
namespace crash {

inline constexpr int kReportFd = 3;
inline constexpr int kFiles = 12;
inline constexpr int kSyncEvery = 3;
inline constexpr size_t kPiece = 256 << 10;

// Small files travel inline in a batch's segment; the larger ones are blocks of their own
// (above 1 MiB), the largest spanning two blocks of 16 MiB.
inline uint64_t fileSize(int i) {
  static constexpr uint64_t sizes[] = {700, 40 << 10, (3 << 20) / 2, (3 << 20) + 5, (17 << 20) + 3};
  return sizes[static_cast<unsigned>(i) % (sizeof sizes / sizeof sizes[0])];
}

inline std::string fileName(int i) { return "f" + std::to_string(i); }

// SplitMix64 of the file and the 8-byte word holding byte j.
inline uint8_t contentAt(uint64_t seed, int i, uint64_t j) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i) * 0xBF58476D1CE4E5B9ull +
               (j >> 3) * 0x94D049BB133111EBull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (j & 7)));
}

// Bytes [off, off + n) of file i.
inline std::string contentOf(uint64_t seed, int i, uint64_t off, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++) s[k] = static_cast<char>(contentAt(seed, i, off + k));
  return s;
}

}  // namespace crash
}  // namespace client
