// The low-level operations of the Linux host: each request of libfuse3's low-level API turned
// into the core's request records (client/fuse.h), handed to the matching operation of
// client::FS, and its reply records turned back into libfuse's replies. Called on libfuse's
// session threads, many at once; the Host is the session's user data.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "client/fuse.h"
#include "fuse/host.h"
#include "util/metrics.h"

namespace fusehost {

// The mount's counters: requests by operation (each with its durations) and the bytes that
// programs read and wrote; the core's counters are read when scraped.
struct Host::Metrics {
  static constexpr const char* kOps[] = {
      "lookup",      "forget",    "forget_multi", "getattr",        "setattr",     "readlink",
      "mknod",       "mkdir",     "symlink",      "link",           "unlink",      "rmdir",
      "rename",      "create",    "open",         "read",           "write",       "flush",
      "release",     "fsync",     "opendir",      "readdir",        "readdirplus", "releasedir",
      "fsyncdir",    "statfs",    "access",       "getxattr",       "setxattr",    "listxattr",
      "removexattr", "fallocate", "lseek",        "copy_file_range"};
  static constexpr size_t kCount = sizeof kOps / sizeof kOps[0];
  static constexpr size_t Op(std::string_view name) {
    for (size_t i = 0; i < kCount; i++)
      if (name == kOps[i]) return i;
    return kCount;  // not a name above: does not compile where used as an index
  }
  explicit Metrics(Host& h);
  util::Metrics reg;
  util::Histogram* ops[kCount];
  std::atomic<uint64_t>& readBytes;
  std::atomic<uint64_t>& writtenBytes;
};

struct Host::Ops {
  static const fuse_lowlevel_ops table;
  // The same, with every change answered EROFS.
  static const fuse_lowlevel_ops readOnly;
};

// Conversions between the core's protocol records and libfuse's, exposed for their tests.
struct stat toStat(const client::fuse_attr& a);
fuse_entry_param toEntry(const client::fuse_entry_out& e);
struct statvfs toStatvfs(const client::fuse_kstatfs& s);
// The setattr request of the core from libfuse's attributes and their "to set" bits.
client::fuse_setattr_in toSetattr(const struct stat& st, int toSet, const fuse_file_info* fi);
// A validity in seconds and nanoseconds as libfuse's floating-point seconds.
double seconds(uint64_t s, uint32_t ns);

}  // namespace fusehost
