// Checks of the service's and the store's answers (see checks.h).

#include "client/checks.h"

#include "client/fs.h"
#include "proto/segment.h"

namespace client {

namespace {

constexpr int64_t kBlockBytes = int64_t{1} << 24;

// The types the kernel accepts for an inode: regular, folder, link, and the special files.
bool fileType(uint32_t t) {
  switch (t) {
    case 0x1000:  // fifo
    case 0x2000:  // character device
    case proto::kDir:
    case 0x6000:  // block device
    case proto::kReg:
    case proto::kLink:
    case 0xC000:  // socket
      return true;
    default:
      return false;
  }
}

}  // namespace

bool entryName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

const char* badEntry(const proto::Entry& e, uint64_t dir) {
  if (!entryName(e.Name)) return "a name no entry can have";
  if (e.Ino == 0) return "inode 0";
  if (e.Ino == dir) return "the directory's own inode";
  if (e.Ino == 1) return "the root's inode";
  return nullptr;
}

bool blockRef(std::string_view key, int64_t off, int64_t len) {
  if (len < 0 || len > kBlockBytes || off < 0 || off > INT64_MAX - len) return false;
  proto::ParsedKey k;
  return proto::ParseKey(key, k);
}

bool showable(proto::Attr& a) {
  bool changed = false;
  if (!fileType(a.Mode & proto::kTypeMask)) {
    a.Mode = (a.Mode & ~proto::kTypeMask) | proto::kReg;
    changed = true;
  }
  if (a.Size > kMaxFileSize) {
    a.Size = kMaxFileSize;
    changed = true;
  }
  return changed;
}

}  // namespace client
