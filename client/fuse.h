// The FUSE low-level protocol's request and reply records, as the drive core's operations take
// and fill them.
//
// These are the kernel protocol's records (protocol 7.x, as the kernel lays them out on the
// channel), with its field names, widths and meanings, declared here so that the core needs no
// FUSE library and no platform header: the C entry points fill them directly, and a kernel
// server attached on Linux can copy them to and from the channel as they are. Every record is a
// plain value in native byte order with natural alignment; the static assertions below pin the
// sizes that the protocol fixes.
//
// DirList is the reply of a directory read: entries packed as the kernel expects them, each
// starting on an 8-byte boundary, within the room the request gave. Records and DirList are not
// synchronised; each belongs to the one request that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace client {

// Opcodes of the requests (fuse_in_header.opcode).
enum fuse_opcode : uint32_t {
  FUSE_LOOKUP = 1,
  FUSE_FORGET = 2,
  FUSE_GETATTR = 3,
  FUSE_SETATTR = 4,
  FUSE_READLINK = 5,
  FUSE_SYMLINK = 6,
  FUSE_MKNOD = 8,
  FUSE_MKDIR = 9,
  FUSE_UNLINK = 10,
  FUSE_RMDIR = 11,
  FUSE_RENAME = 12,
  FUSE_LINK = 13,
  FUSE_OPEN = 14,
  FUSE_READ = 15,
  FUSE_WRITE = 16,
  FUSE_STATFS = 17,
  FUSE_RELEASE = 18,
  FUSE_FSYNC = 20,
  FUSE_SETXATTR = 21,
  FUSE_GETXATTR = 22,
  FUSE_LISTXATTR = 23,
  FUSE_REMOVEXATTR = 24,
  FUSE_FLUSH = 25,
  FUSE_INIT = 26,
  FUSE_OPENDIR = 27,
  FUSE_READDIR = 28,
  FUSE_RELEASEDIR = 29,
  FUSE_FSYNCDIR = 30,
  FUSE_GETLK = 31,
  FUSE_SETLK = 32,
  FUSE_SETLKW = 33,
  FUSE_ACCESS = 34,
  FUSE_CREATE = 35,
  FUSE_INTERRUPT = 36,
  FUSE_BMAP = 37,
  FUSE_DESTROY = 38,
  FUSE_BATCH_FORGET = 42,
  FUSE_FALLOCATE = 43,
  FUSE_READDIRPLUS = 44,
  FUSE_RENAME2 = 45,
  FUSE_LSEEK = 46,
  FUSE_COPY_FILE_RANGE = 47,
};

// Every request starts with this header.
struct fuse_in_header {
  uint32_t len = 0;     // length of the whole request, header included
  uint32_t opcode = 0;  // fuse_opcode
  uint64_t unique = 0;  // request number, echoed in the reply
  uint64_t nodeid = 0;  // inode the request is about (the parent for name operations)
  uint32_t uid = 0;     // caller's user
  uint32_t gid = 0;     // caller's group
  uint32_t pid = 0;     // caller's process
  uint16_t total_extlen = 0;
  uint16_t padding = 0;
};

// Attributes of an inode. Times are seconds since 1970 plus nanoseconds.
struct fuse_attr {
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // 512-byte units
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint32_t atimensec = 0;
  uint32_t mtimensec = 0;
  uint32_t ctimensec = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev = 0;
  uint32_t blksize = 0;
  uint32_t flags = 0;
};

// Reply of LOOKUP, MKNOD, MKDIR, SYMLINK, LINK and the entry part of CREATE. A nodeid of 0 is
// a negative entry (in a READDIRPLUS reply: no lookup counted).
struct fuse_entry_out {
  uint64_t nodeid = 0;
  uint64_t generation = 0;
  uint64_t entry_valid = 0;  // validity of the name, seconds ...
  uint64_t attr_valid = 0;   // ... and of the attributes
  uint32_t entry_valid_nsec = 0;
  uint32_t attr_valid_nsec = 0;
  fuse_attr attr;
};

struct fuse_forget_in {
  uint64_t nlookup = 0;
};

struct fuse_forget_one {
  uint64_t nodeid = 0;
  uint64_t nlookup = 0;
};

struct fuse_batch_forget_in {
  uint32_t count = 0;
  uint32_t dummy = 0;
};

// getattr_flags
constexpr uint32_t FUSE_GETATTR_FH = 1 << 0;

struct fuse_getattr_in {
  uint32_t getattr_flags = 0;
  uint32_t dummy = 0;
  uint64_t fh = 0;
};

struct fuse_attr_out {
  uint64_t attr_valid = 0;
  uint32_t attr_valid_nsec = 0;
  uint32_t dummy = 0;
  fuse_attr attr;
};

struct fuse_mknod_in {
  uint32_t mode = 0;
  uint32_t rdev = 0;
  uint32_t umask = 0;
  uint32_t padding = 0;
};

struct fuse_mkdir_in {
  uint32_t mode = 0;
  uint32_t umask = 0;
};

struct fuse_rename_in {
  uint64_t newdir = 0;
};

// Flags of fuse_rename2_in, those of renameat2 (the C library may define the same names as
// macros, hence ours differ).
constexpr uint32_t kRenameNoReplace = 1 << 0;
constexpr uint32_t kRenameExchange = 1 << 1;
constexpr uint32_t kRenameWhiteout = 1 << 2;

struct fuse_rename2_in {
  uint64_t newdir = 0;
  uint32_t flags = 0;
  uint32_t padding = 0;
};

struct fuse_link_in {
  uint64_t oldnodeid = 0;
};

// Bits of fuse_setattr_in.valid: which fields of the request apply.
constexpr uint32_t FATTR_MODE = 1 << 0;
constexpr uint32_t FATTR_UID = 1 << 1;
constexpr uint32_t FATTR_GID = 1 << 2;
constexpr uint32_t FATTR_SIZE = 1 << 3;
constexpr uint32_t FATTR_ATIME = 1 << 4;
constexpr uint32_t FATTR_MTIME = 1 << 5;
constexpr uint32_t FATTR_FH = 1 << 6;
constexpr uint32_t FATTR_ATIME_NOW = 1 << 7;
constexpr uint32_t FATTR_MTIME_NOW = 1 << 8;
constexpr uint32_t FATTR_LOCKOWNER = 1 << 9;
constexpr uint32_t FATTR_CTIME = 1 << 10;
constexpr uint32_t FATTR_KILL_SUIDGID = 1 << 11;

struct fuse_setattr_in {
  uint32_t valid = 0;
  uint32_t padding = 0;
  uint64_t fh = 0;
  uint64_t size = 0;
  uint64_t lock_owner = 0;
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint32_t atimensec = 0;
  uint32_t mtimensec = 0;
  uint32_t ctimensec = 0;
  uint32_t mode = 0;
  uint32_t unused4 = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t unused5 = 0;
};

struct fuse_open_in {
  uint32_t flags = 0;  // the open(2) flags, in the host's encoding
  uint32_t open_flags = 0;
};

// Bits of fuse_open_out.open_flags.
constexpr uint32_t FOPEN_DIRECT_IO = 1 << 0;
constexpr uint32_t FOPEN_KEEP_CACHE = 1 << 1;
constexpr uint32_t FOPEN_NONSEEKABLE = 1 << 2;
constexpr uint32_t FOPEN_CACHE_DIR = 1 << 3;
constexpr uint32_t FOPEN_STREAM = 1 << 4;

struct fuse_open_out {
  uint64_t fh = 0;
  uint32_t open_flags = 0;
  uint32_t padding = 0;
};

struct fuse_create_in {
  uint32_t flags = 0;
  uint32_t mode = 0;
  uint32_t umask = 0;
  uint32_t open_flags = 0;
};

// The reply of CREATE: an entry reply followed by an open reply.
struct fuse_create_out {
  fuse_entry_out entry;
  fuse_open_out open;
};

struct fuse_release_in {
  uint64_t fh = 0;
  uint32_t flags = 0;
  uint32_t release_flags = 0;
  uint64_t lock_owner = 0;
};

struct fuse_flush_in {
  uint64_t fh = 0;
  uint32_t unused = 0;
  uint32_t padding = 0;
  uint64_t lock_owner = 0;
};

struct fuse_read_in {
  uint64_t fh = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t read_flags = 0;
  uint64_t lock_owner = 0;
  uint32_t flags = 0;
  uint32_t padding = 0;
};

struct fuse_write_in {
  uint64_t fh = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t write_flags = 0;
  uint64_t lock_owner = 0;
  uint32_t flags = 0;
  uint32_t padding = 0;
};

struct fuse_write_out {
  uint32_t size = 0;
  uint32_t padding = 0;
};

struct fuse_kstatfs {
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint32_t bsize = 0;
  uint32_t namelen = 0;
  uint32_t frsize = 0;
  uint32_t padding = 0;
  uint32_t spare[6] = {};
};

struct fuse_statfs_out {
  fuse_kstatfs st;
};

// Bits of fuse_fsync_in.fsync_flags.
constexpr uint32_t FUSE_FSYNC_FDATASYNC = 1 << 0;

struct fuse_fsync_in {
  uint64_t fh = 0;
  uint32_t fsync_flags = 0;
  uint32_t padding = 0;
};

struct fuse_access_in {
  uint32_t mask = 0;
  uint32_t padding = 0;
};

// One entry of a READDIR reply: the fixed part, then namelen bytes of name, padded with zeros
// to the next multiple of 8. `type` is the file type as in a mode, shifted right by 12.
struct fuse_dirent {
  uint64_t ino = 0;
  uint64_t off = 0;  // offset of the next entry, for the next read
  uint32_t namelen = 0;
  uint32_t type = 0;
  // char name[namelen] follows
};

// One entry of a READDIRPLUS reply: a lookup reply, then a directory entry.
struct fuse_direntplus {
  fuse_entry_out entry_out;
  fuse_dirent dirent;
};

// Notifications a server sends without a request.
enum fuse_notify_code : int32_t {
  FUSE_NOTIFY_POLL = 1,
  FUSE_NOTIFY_INVAL_INODE = 2,
  FUSE_NOTIFY_INVAL_ENTRY = 3,
};

struct fuse_notify_inval_inode_out {
  uint64_t ino = 0;
  int64_t off = 0;
  int64_t len = 0;
};

struct fuse_notify_inval_entry_out {
  uint64_t parent = 0;
  uint32_t namelen = 0;
  uint32_t flags = 0;
};

constexpr size_t FUSE_NAME_OFFSET = 24;              // offset of the name in fuse_dirent
constexpr size_t FUSE_NAME_OFFSET_DIRENTPLUS = 152;  // ... and in fuse_direntplus
constexpr size_t fuseDirentAlign(size_t n) { return (n + 7) & ~size_t{7}; }

static_assert(sizeof(fuse_in_header) == 40);
static_assert(sizeof(fuse_attr) == 88);
static_assert(sizeof(fuse_entry_out) == 128);
static_assert(sizeof(fuse_attr_out) == 104);
static_assert(sizeof(fuse_getattr_in) == 16);
static_assert(sizeof(fuse_setattr_in) == 88);
static_assert(sizeof(fuse_mknod_in) == 16);
static_assert(sizeof(fuse_mkdir_in) == 8);
static_assert(sizeof(fuse_rename2_in) == 16);
static_assert(sizeof(fuse_open_in) == 8);
static_assert(sizeof(fuse_open_out) == 16);
static_assert(sizeof(fuse_create_in) == 16);
static_assert(sizeof(fuse_create_out) == 144);
static_assert(sizeof(fuse_release_in) == 24);
static_assert(sizeof(fuse_flush_in) == 24);
static_assert(sizeof(fuse_read_in) == 40);
static_assert(sizeof(fuse_write_in) == 40);
static_assert(sizeof(fuse_kstatfs) == 80);
static_assert(sizeof(fuse_fsync_in) == 16);
static_assert(sizeof(fuse_dirent) == FUSE_NAME_OFFSET);
static_assert(offsetof(fuse_direntplus, dirent) + FUSE_NAME_OFFSET == FUSE_NAME_OFFSET_DIRENTPLUS);
static_assert(sizeof(fuse_notify_inval_inode_out) == 24);
static_assert(sizeof(fuse_notify_inval_entry_out) == 16);

// The reply of READDIR or READDIRPLUS: packed entries within a fixed room (the request's size).
// An entry that does not fit is refused whole, and the reply ends there; the host reads on
// from that entry's offset.
class DirList {
 public:
  explicit DirList(size_t room) : room_(room) {}

  // Adds a directory entry; mode holds the file type bits (0x4000 and so on). False when the
  // entry does not fit, and nothing is added.
  bool Add(std::string_view name, uint64_t ino, uint32_t mode, uint64_t off);
  // Adds an entry with a lookup reply, all zero (no lookup counted) until the caller fills it.
  // Null when the entry does not fit. The pointer stays valid until the next Add or AddPlus.
  fuse_entry_out* AddPlus(std::string_view name, uint64_t ino, uint32_t mode, uint64_t off);

  std::string_view bytes() const { return buf_; }
  size_t entries() const { return n_; }

 private:
  char* grow(size_t fixed, std::string_view name);

  size_t room_;
  size_t n_ = 0;
  std::string buf_;
};

// What the core needs of a FUSE kernel server that serves it: the two notices that make the
// kernel drop a cached name, or an inode's cached attributes and data (off and len 0: all).
// Called from the core's invalidation task, with no lock of the core held.
class KernelServer {
 public:
  virtual ~KernelServer() = default;
  virtual int EntryNotify(uint64_t parent, std::string_view name) = 0;
  virtual int InodeNotify(uint64_t ino, int64_t off, int64_t len) = 0;
};

}  // namespace client
