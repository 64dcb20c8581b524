// The item calls on a file's content: dc_read and dc_write, each a thin mapping onto the FUSE
// read and write records of the core. The request records carry no caller identity, so a write
// through these calls is the superuser's and keeps the set-user-id bits.

#include <cerrno>
#include <cstdint>
#include <limits>

#include "mac/drivecore/mount.h"

namespace {

// A byte count the core can take in one request: its size field is 32 bits wide, and a count
// that is negative as a signed size is a caller's mistake.
bool badCount(const void* buf, size_t len) {
  return (len != 0 && buf == nullptr) || len > std::numeric_limits<uint32_t>::max();
}

}  // namespace

extern "C" {

int dc_read(uint64_t handle, uint64_t ino, uint64_t off, void* buf, size_t len, size_t* n) {
  auto fs = drivecore::get(handle);
  if (!fs) return EBADF;
  if (badCount(buf, len) || n == nullptr) return EINVAL;
  client::fuse_in_header h;
  h.nodeid = ino;
  client::fuse_read_in in;
  in.offset = off;
  in.size = static_cast<uint32_t>(len);
  size_t got = 0;
  if (int st = fs->Read(h, in, static_cast<char*>(buf), got); st != 0) return st;
  *n = got;
  return 0;
}

int dc_write(uint64_t handle, uint64_t ino, uint64_t off, const void* buf, size_t len) {
  auto fs = drivecore::get(handle);
  if (!fs) return EBADF;
  if (badCount(buf, len)) return EINVAL;
  // No byte count comes back, so a write that would cross the largest file size is refused
  // whole rather than shortened.
  if (int st = client::outOfBounds(off, len); st != 0) return st;
  client::fuse_in_header h;
  h.nodeid = ino;
  client::fuse_write_in in;
  in.offset = off;
  in.size = static_cast<uint32_t>(len);
  client::fuse_write_out out;
  return fs->Write(h, in, static_cast<const char*>(buf), out);
}

}  // extern "C"
