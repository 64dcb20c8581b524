// The FUSE operations on a file's content: Read and Write. Each takes its node with revive and
// a pin, so that an evicted node the host still refers to comes back and stays while the
// content operation runs, and gives the pin back at the end.

#include <cerrno>

#include "client/fs.h"

namespace client {

namespace {

// The regular file under ino, pinned; or none with the status saying why. A directory has no
// content to read or write (EISDIR), nor has anything else but a regular file (EINVAL).
nodeRef pinnedFile(FS& fs, uint64_t ino, int& st) {
  FS::revived r = fs.revive(ino, true);
  if (!r.n) {
    st = r.status != 0 ? r.status : ESTALE;
    return {};
  }
  {
    std::lock_guard<std::mutex> l(fs.mu);
    st = r.n->typ == proto::kReg ? 0 : r.n->isDir() ? EISDIR : EINVAL;
  }
  if (st == 0) return r.n;
  fs.unpin(r.n.get());
  return {};
}

}  // namespace

int FS::Read(const fuse_in_header& h, const fuse_read_in& in, char* buf, size_t& n) {
  int st;
  nodeRef f = pinnedFile(*this, h.nodeid, st);
  if (!f) return st;
  st = read(f.get(), in.offset, buf, in.size, n);
  unpin(f.get());
  return st;
}

int FS::Write(const fuse_in_header& h, const fuse_write_in& in, const char* data,
              fuse_write_out& out) {
  out = fuse_write_out{};
  int st;
  nodeRef f = pinnedFile(*this, h.nodeid, st);
  if (!f) return st;
  // A write that crosses the largest file size writes what fits, as a local disk does; one that
  // starts there is refused.
  uint32_t size = in.size;
  if (in.offset < kMaxFileSize && size > kMaxFileSize - in.offset)
    size = uint32_t(kMaxFileSize - in.offset);
  // Room for the data's length, held until the write has put it in the unsent buffers.
  std::optional<reservation> quota = room(int64_t(size));
  if (!quota) {
    unpin(f.get());
    return ENOSPC;
  }
  st = write(f.get(), in.offset, std::string_view(data, size), h.uid);
  if (st == 0) out.size = size;
  unpin(f.get());
  return st;
}

}  // namespace client
