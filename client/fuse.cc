#include "client/fuse.h"

#include <cstring>

namespace client {

char* DirList::grow(size_t fixed, std::string_view name) {
  size_t size = fuseDirentAlign(fixed + name.size());
  if (buf_.size() + size > room_) return nullptr;
  size_t at = buf_.size();
  buf_.resize(at + size, '\0');  // the padding after the name is zeros
  n_++;
  return buf_.data() + at;
}

bool DirList::Add(std::string_view name, uint64_t ino, uint32_t mode, uint64_t off) {
  char* p = grow(FUSE_NAME_OFFSET, name);
  if (!p) return false;
  fuse_dirent d;
  d.ino = ino;
  d.off = off;
  d.namelen = static_cast<uint32_t>(name.size());
  d.type = (mode & 0xF000) >> 12;
  std::memcpy(p, &d, sizeof d);
  std::memcpy(p + FUSE_NAME_OFFSET, name.data(), name.size());
  return true;
}

fuse_entry_out* DirList::AddPlus(std::string_view name, uint64_t ino, uint32_t mode, uint64_t off) {
  char* p = grow(FUSE_NAME_OFFSET_DIRENTPLUS, name);
  if (!p) return nullptr;
  fuse_direntplus d;
  d.dirent.ino = ino;
  d.dirent.off = off;
  d.dirent.namelen = static_cast<uint32_t>(name.size());
  d.dirent.type = (mode & 0xF000) >> 12;
  std::memcpy(p, &d, sizeof d);
  std::memcpy(p + FUSE_NAME_OFFSET_DIRENTPLUS, name.data(), name.size());
  // The buffer's storage is 8-byte aligned at every entry start (std::string's allocation is
  // at least 16-byte aligned, and every entry length is a multiple of 8).
  return reinterpret_cast<fuse_entry_out*>(p);
}

}  // namespace client
