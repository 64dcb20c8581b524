// The C entry points: the mount table, mounting and unmounting, the reports, the notification
// bridge, and the item calls, each a thin mapping onto the FUSE records of the core.
//
// The table lives from the first call to the end of the process. Its lock `mu` guards `mounts`
// and `next` and is held only for the table operations, never across a call into the core.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mac/drivecore/mount.h"

// Five 8-byte and four 4-byte fields make 56. dc_readdir copies the struct raw and puts the name
// length at offset 56, so another size would break the record layout.
static_assert(sizeof(dc_attr) == 56, "dc_attr is 56 bytes for every host");
static_assert(DC_MAX_FILE_SIZE == client::kMaxFileSize,
              "the hosts are told the core's largest file size");

namespace drivecore {
namespace {

// A running call holds its own shared_ptr, so erasing an entry does not destroy the mount under
// it. Since next starts at 0 and is incremented before use, the first handle is 1 and 0 stays free
// to mean failure.
struct table {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<client::FS>> mounts;  // live mounts
  uint64_t next = 0;                                                 // last handle given out
};

// Never destroyed: entry points may run on other threads while the process exits.
table& mountTable() {
  // The language initialises a local static once even when several threads arrive first together,
  // so no entry point has to set the table up.
  static table* t = new table;
  return *t;
}

// Calls the host's notification function; the one place the core calls into the host.
void dc_call_notify(dc_notify fn, uint64_t handle, uint64_t parent, uint64_t ino) {
  fn(handle, parent, ino);
}

constexpr size_t kConflictTail = 61440;

int64_t nanos(uint64_t sec, uint32_t nsec) {
  // The nanoseconds of a time before 1970 are a negative remainder in two's complement.
  return static_cast<int64_t>(sec) * 1'000'000'000 + static_cast<int32_t>(nsec);
}

client::fuse_in_header header(uint64_t nodeid) {
  client::fuse_in_header h;
  h.nodeid = nodeid;
  return h;
}

}  // namespace

client::Config configFor(const char* server, const char* token, const char* label,
                         const char* cacheDir, int64_t cacheMib, uint32_t uid, uint32_t gid,
                         dc_notify notify, uint64_t handle) {
  client::Config c;
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  c.Server = std::move(s);
  c.Token = token;
  c.Label = label;
  c.CacheDir = cacheDir;
  // The shift is done unsigned because shifting a negative or too large signed value was undefined
  // before C++20. A cache of 512 MiB gives 536870912 bytes.
  c.CacheMax = static_cast<int64_t>(static_cast<uint64_t>(cacheMib) << 20);
  c.LocalUID = uid;
  c.LocalGID = gid;
  c.TTL = std::chrono::seconds(1);
  c.Interval = std::chrono::milliseconds(200);
  c.MapOwner = true;
  c.DriveUID = 1000;
  c.DriveGID = 1000;
  // The handle is captured by value, so it must be known before the core is created. An empty name
  // means the inode itself changed, and parent is sent as 0: (7, "", 12) reaches the host as
  // (handle, 0, 12), while (7, "a", 12) keeps parent 7.
  c.Notify = [notify, handle](uint64_t parent, std::string_view name, uint64_t ino) {
    if (notify) dc_call_notify(notify, handle, name.empty() ? 0 : parent, ino);
  };
  return c;
}

// Returns a counted reference taken under the lock, so the caller can use the mount after the lock
// is released, even if dc_unmount runs meanwhile. A stale handle gives null, which each caller
// must test.
std::shared_ptr<client::FS> get(uint64_t handle) {
  table& t = mountTable();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.mounts.find(handle);
  return it == t.mounts.end() ? nullptr : it->second;
}

// Uses malloc because the host releases the block with free. It never returns null, so callers
// pass the result straight on; an empty text still gets a one-byte block holding the NUL.
char* cstr(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) {
    std::fputs("drive: out of memory for a returned string\n", stderr);
    std::abort();
  }
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Sets every field of *out, so callers may pass an uninitialised dc_attr, as dc_readdir does.
void toAttr(const client::fuse_attr& a, dc_attr* out) {
  out->ino = a.ino;
  out->size = a.size;
  out->atime = nanos(a.atime, a.atimensec);
  out->mtime = nanos(a.mtime, a.mtimensec);
  out->ctime = nanos(a.ctime, a.ctimensec);
  out->mode = a.mode;
  out->nlink = a.nlink;
  out->uid = a.uid;
  out->gid = a.gid;
}

}  // namespace drivecore

using drivecore::cstr;
using drivecore::get;
using drivecore::header;
using drivecore::toAttr;

extern "C" {

uint64_t dc_mount(const char* server, const char* token, const char* label, const char* cache_dir,
                  int64_t cache_mib, uint32_t uid, uint32_t gid, dc_notify notify, char** err) {
  drivecore::table& t = drivecore::mountTable();
  uint64_t handle;
  {
    std::lock_guard<std::mutex> l(t.mu);
    // The number is taken before client::New because the notification callback carries it. The
    // lock ends with this block, so a slow mount does not hold up calls on other mounts.
    handle = ++t.next;
  }
  util::Result<std::unique_ptr<client::FS>> r = client::New(
      drivecore::configFor(server, token, label, cache_dir, cache_mib, uid, gid, notify, handle));
  if (!r.ok()) {
    *err = cstr(r.err.text());
    return 0;
  }
  std::lock_guard<std::mutex> l(t.mu);
  // Only from here does get find the handle; a call made with it earlier, say after an early
  // notification, answers EBADF.
  t.mounts.emplace(handle, std::shared_ptr<client::FS>(std::move(r.value)));
  return handle;
}

void dc_unmount(uint64_t handle) {
  drivecore::table& t = drivecore::mountTable();
  std::shared_ptr<client::FS> fs;
  {
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.mounts.find(handle);
    if (it == t.mounts.end()) return;
    // Taking the pointer out and erasing the entry under one lock lets just one of two
    // simultaneous unmounts go on to Close; the other finds nothing and returns.
    fs = std::move(it->second);
    t.mounts.erase(it);
  }
  // Runs without the table lock, so other mounts stay usable while this one closes. The object
  // itself goes away when the last call still holding a reference ends.
  fs->Close();
}

char* dc_status(uint64_t handle) {
  auto fs = get(handle);
  if (!fs) return cstr("{}");
  return cstr(client::statusJSON(fs->Status()));
}

char* dc_conflicts(uint64_t handle) {
  auto fs = get(handle);
  if (!fs) return cstr("");
  return cstr(fs->Conflicts(static_cast<int64_t>(drivecore::kConflictTail)));
}

int dc_lookup(uint64_t handle, uint64_t parent, const char* name, dc_attr* out) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  client::fuse_entry_out e;
  int st = fs->Lookup(header(parent), name, e);
  // Runs on failure too, so out must be a valid pointer even when the caller expects an error.
  toAttr(e.attr, out);
  return st;
}

int dc_getattr(uint64_t handle, uint64_t ino, dc_attr* out) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  client::fuse_attr_out a;
  int st = fs->GetAttr(header(ino), client::fuse_getattr_in{}, a);
  toAttr(a.attr, out);
  return st;
}

int dc_setattr(uint64_t handle, uint64_t ino, unsigned int which, uint32_t mode, uint32_t uid,
               uint32_t gid, uint64_t size, int64_t atime, int64_t mtime, dc_attr* out) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  client::fuse_setattr_in in;
  // Unmasked, bit 6 would reach the core as FATTR_FH, claiming a file handle that this call does
  // not supply.
  in.valid = which & 0x3F;  // the six low bits are FATTR_MODE ... FATTR_MTIME, bit for bit
  in.mode = mode;
  in.uid = uid;
  in.gid = gid;
  in.size = size;
  // Division rounds toward zero, so times before 1970 leave a negative remainder, which nanos
  // reads back as signed. For -1500000000 the parts are -1 and -500000000, and nanos returns
  // -1000000000 - 500000000, the same value.
  in.atime = static_cast<uint64_t>(atime / 1'000'000'000);
  in.atimensec = static_cast<uint32_t>(atime % 1'000'000'000);
  in.mtime = static_cast<uint64_t>(mtime / 1'000'000'000);
  in.mtimensec = static_cast<uint32_t>(mtime % 1'000'000'000);
  client::fuse_attr_out a;
  int st = fs->SetAttr(header(ino), in, a);
  toAttr(a.attr, out);
  return st;
}

int dc_create(uint64_t handle, uint64_t parent, const char* name, int kind, uint32_t mode,
              const char* target, dc_attr* out) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  // Type bits in the host's mode are dropped, since kind alone decides the type: 0100755 with kind
  // 1 becomes 040755. The setuid, setgid and sticky bits stay.
  uint32_t perm = mode & 07777;
  uint32_t m;
  std::string_view link;
  if (kind == 0) {
    m = 0x8000 | perm;
  } else if (kind == 1) {
    m = 0x4000 | perm;
  } else {
    m = 0120777;
    // A string_view must not be built from a null pointer, so a missing target becomes an empty
    // one.
    link = target ? target : "";
  }
  client::fuse_entry_out e;
  int st = fs->make(header(parent), name, m, 0, link, false, nullptr, e);
  toAttr(e.attr, out);
  return st;
}

int dc_readlink(uint64_t handle, uint64_t ino, char** out) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  std::string target;
  if (int st = fs->Readlink(header(ino), target); st != 0) return st;
  *out = cstr(target);
  return 0;
}

int dc_remove(uint64_t handle, uint64_t parent, const char* name, int isdir) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  return fs->remove(header(parent), name, isdir != 0);
}

int dc_rename(uint64_t handle, uint64_t olddir, const char* oldname, uint64_t newdir,
              const char* newname, int flags) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  client::fuse_rename2_in in;
  in.newdir = newdir;
  // Any non-zero flags value becomes this single flag; the host's own bits are not passed through.
  in.flags = flags ? client::kRenameNoReplace : 0;
  return fs->Rename(header(olddir), in, oldname, newname);
}

int dc_readdir(uint64_t handle, uint64_t ino, void** buf, size_t* len) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  std::vector<client::Entry> es;
  if (int st = fs->Entries(ino, es); st != 0) return st;
  size_t total = 0;
  // Rounds 58 + L up to a multiple of 8: a 6-byte name takes 64 bytes, a 7-byte name 72. The
  // second loop writes without a bounds check, so its formula must stay identical to this one.
  for (const client::Entry& e : es) total += (e.Name.size() + 65) & ~size_t{7};
  // malloc(0) may return null, which the check below would take for lack of memory.
  char* p = static_cast<char*>(std::malloc(total ? total : 1));
  if (!p) {
    std::fputs("drive: out of memory for a listing\n", stderr);
    std::abort();
  }
  size_t at = 0;
  for (const client::Entry& e : es) {
    size_t n = (e.Name.size() + 65) & ~size_t{7};
    // Clears the padding after the name, so no leftover heap bytes reach the host.
    std::memset(p + at, 0, n);
    dc_attr a;
    toAttr(e.Attr, &a);
    std::memcpy(p + at, &a, sizeof a);
    uint16_t l = static_cast<uint16_t>(e.Name.size());
    std::memcpy(p + at + 56, &l, sizeof l);
    std::memcpy(p + at + 58, e.Name.data(), e.Name.size());
    at += n;
  }
  *buf = p;
  *len = total;
  return 0;
}

int dc_open(uint64_t handle, uint64_t ino) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  // The core's file handle is dropped: hosts name open files by inode alone, and dc_close likewise
  // passes none.
  client::fuse_open_out o;
  return fs->Open(header(ino), client::fuse_open_in{}, o);
}

int dc_close(uint64_t handle, uint64_t ino) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  int st = fs->Flush(header(ino), client::fuse_flush_in{});
  // Release runs even when Flush failed, so the open is ended either way; the host learns of the
  // failure from the flush status.
  fs->Release(header(ino), client::fuse_release_in{});
  return st;
}

int dc_fsync(uint64_t handle, uint64_t ino) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  if (ino != 0) return fs->Fsync(header(ino), client::fuse_fsync_in{});
  return fs->FsyncDir(header(0), client::fuse_fsync_in{});
}

int dc_statfs(uint64_t handle, uint64_t* bsize, uint64_t* blocks, uint64_t* bfree, uint64_t* files,
              uint64_t* ffree) {
  auto fs = get(handle);
  if (!fs) return EBADF;
  client::fuse_statfs_out s;
  int st = fs->StatFs(header(0), s);
  *bsize = s.st.bsize;
  *blocks = s.st.blocks;
  *bfree = s.st.bfree;
  *files = s.st.files;
  *ffree = s.st.ffree;
  return st;
}

}  // extern "C"
