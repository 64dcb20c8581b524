// The low-level operations: libfuse's requests onto the core's operations.
//
// Every handler builds the core's request header from libfuse's request context, calls the
// FS operation and replies. A reply the kernel no longer waits for (an interrupted request)
// gives back what the core counted for it: the lookup of an entry, the open of a file.
//
// Byte-range and whole-file locks are not served: without getlk, setlk and flock handlers the
// kernel keeps locks itself, which is what programs that lock files (databases, editors) need
// from a drive that has no locks of its own.

#include "fuse/ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fusehost {

namespace {

using namespace client;  // the protocol records

Host& host(fuse_req_t req) { return *static_cast<Host*>(fuse_req_userdata(req)); }

// Only the opcode, the node and the caller's ids are set here. For the handlers that take a name,
// ino is the directory the name is in, not the file itself. The ids belong to the request, and a
// reply ends the request, so code that needs the header after replying has to build it beforehand,
// as llCreate and openAny do.
fuse_in_header header(fuse_req_t req, fuse_ino_t ino, uint32_t opcode) {
  fuse_in_header h;
  h.opcode = opcode;
  h.nodeid = ino;
  const fuse_ctx* c = fuse_req_ctx(req);
  h.uid = c->uid;
  h.gid = c->gid;
  h.pid = static_cast<uint32_t>(c->pid);
  return h;
}

// The umask travels beside the mode: create, mknod and mkdir hand both to the core and leave the
// mode as it came.
mode_t umaskOf(fuse_req_t req) { return fuse_req_ctx(req)->umask; }

// A time of the protocol as a timespec; a time before 1970 carries a negative remainder in
// its nanoseconds, which the timespec takes as a borrow from the seconds.
timespec toTimespec(uint64_t s, uint32_t ns) {
  // Half a second before -2 s arrives as s = -2 and ns = -500,000,000, both stored unsigned. The
  // borrow turns that into -3 s plus 500,000,000 ns, which is still -2.5 s and keeps tv_nsec
  // within 0 to 999,999,999.
  int64_t sec = static_cast<int64_t>(s);
  // The cast to int32_t must come first. Widening the unsigned value directly would make a
  // negative remainder a large positive one, and the test below would never be true.
  int64_t nsec = static_cast<int32_t>(ns);
  if (nsec < 0) {
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)};
}

void replyEntry(fuse_req_t req, const fuse_entry_out& out) {
  fuse_entry_param e = toEntry(out);
  if (fuse_reply_entry(req, &e) == -ENOENT && out.nodeid != 0) host(req).fs().Forget(out.nodeid, 1);
}

// Unlike an entry, an attribute reply adds nothing to the node's lookup count, so there is nothing
// to give back when the reply fails.
void replyAttr(fuse_req_t req, const fuse_attr_out& out) {
  struct stat st = toStat(out.attr);
  fuse_reply_attr(req, &st, seconds(out.attr_valid, out.attr_valid_nsec));
}

// Has to run before the reply, since fuse_reply_open and fuse_reply_create encode the answer from
// fi. The comparisons with 0 matter because these fields of fi are one bit wide: FOPEN_KEEP_CACHE
// is 2, and assigning the masked value itself would store 0.
void setOpenFlags(fuse_file_info* fi, const fuse_open_out& o) {
  fi->fh = o.fh;
  fi->keep_cache = (o.open_flags & FOPEN_KEEP_CACHE) != 0;
  fi->direct_io = (o.open_flags & FOPEN_DIRECT_IO) != 0;
  fi->nonseekable = (o.open_flags & FOPEN_NONSEEKABLE) != 0;
  fi->cache_readdir = (o.open_flags & FOPEN_CACHE_DIR) != 0;
}

// Serves the release handlers and also the undo in llCreate and openAny, where fi already carries
// the handle that setOpenFlags put there.
fuse_release_in releaseIn(const fuse_file_info* fi) {
  fuse_release_in r;
  r.fh = fi->fh;
  r.flags = static_cast<uint32_t>(fi->flags);
  r.lock_owner = fi->lock_owner;
  return r;
}

// ---- Handlers -----------------------------------------------------------------------------

void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_out out;
  // The core answers 0 or a positive errno, which is the form fuse_reply_err takes, so the
  // handlers pass the status on without changing its sign.
  int st = host(req).fs().Lookup(header(req, parent, FUSE_LOOKUP), name, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // A node id of 0 in a successful entry is libfuse's way to say that the name does not exist and
  // that the kernel may remember this for the entry's validity. No lookup is counted for it.
  replyEntry(req, out);
}

// The kernel gathers lookups and gives them back in one number, so nlookup can be well above 1. A
// forget has no answer: fuse_reply_none sends nothing and only ends the request.
void llForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  host(req).fs().Forget(ino, nlookup);
  fuse_reply_none(req);
}

void llForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  // The whole batch is one request, so it is ended once, after the last element has been read.
  for (size_t i = 0; i < count; i++) host(req).fs().Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_getattr_in in;
  // libfuse passes fi only when the kernel named an open handle. The flag is set again so that the
  // core can tell handle 0 from no handle at all.
  if (fi) {
    in.getattr_flags = FUSE_GETATTR_FH;
    in.fh = fi->fh;
  }
  fuse_attr_out out;
  int st = host(req).fs().GetAttr(header(req, ino, FUSE_GETATTR), in, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyAttr(req, out);
}

void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  fuse_attr_out out;
  // fi is null when the change was asked for by path, and toSetattr allows for that. The
  // attributes after the change come back in out, so the kernel refreshes its copy from this reply
  // without another getattr.
  int st = host(req).fs().SetAttr(header(req, ino, FUSE_SETATTR), toSetattr(*attr, toSet, fi), out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyAttr(req, out);
}

void llReadlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int st = host(req).fs().Readlink(header(req, ino, FUSE_READLINK), target);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // libfuse measures the target with strlen, so it is sent up to its first NUL byte.
  fuse_reply_readlink(req, target.c_str());
}

void llMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  fuse_mknod_in in;
  in.mode = mode;
  // The request carries a 32-bit device number that libfuse widened to dev_t, so narrowing it
  // again loses nothing.
  in.rdev = static_cast<uint32_t>(rdev);
  in.umask = umaskOf(req);
  fuse_entry_out out;
  int st = host(req).fs().Mknod(header(req, parent, FUSE_MKNOD), in, name, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyEntry(req, out);
}

void llMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  fuse_mkdir_in in;
  in.mode = mode;
  in.umask = umaskOf(req);
  fuse_entry_out out;
  int st = host(req).fs().Mkdir(header(req, parent, FUSE_MKDIR), in, name, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyEntry(req, out);
}

void llSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  fuse_entry_out out;
  // Both strings are plain C strings, so exchanging target and name would still compile. libfuse
  // gives the target ahead of the parent, and the core takes it ahead of the name.
  int st = host(req).fs().Symlink(header(req, parent, FUSE_SYMLINK), target, name, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyEntry(req, out);
}

// The header names the directory that receives the new name, while the existing file goes into
// oldnodeid. The reply is an entry like that of a lookup, so it counts one more lookup of the
// linked node.
void llLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  fuse_link_in in;
  in.oldnodeid = ino;
  fuse_entry_out out;
  int st = host(req).fs().Link(header(req, newparent, FUSE_LINK), in, newname, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  replyEntry(req, out);
}

void llUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // An error reply of 0 is libfuse's plain success, so handlers without data to return need no
  // branch. The core call is an argument of the reply and therefore finishes before the reply ends
  // the request.
  fuse_reply_err(req, host(req).fs().Unlink(header(req, parent, FUSE_UNLINK), name));
}

void llRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, host(req).fs().Rmdir(header(req, parent, FUSE_RMDIR), name));
}

void llRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  // A plain rename and one with flags both go out as RENAME2: libfuse gives flags as 0 for the
  // plain one. The header holds the old directory and newdir the new one.
  fuse_rename2_in in;
  in.newdir = newparent;
  in.flags = flags;
  fuse_reply_err(req, host(req).fs().Rename(header(req, parent, FUSE_RENAME2), in, name, newname));
}

void llCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  fuse_create_in in;
  in.flags = static_cast<uint32_t>(fi->flags);
  in.mode = mode;
  in.umask = umaskOf(req);
  fuse_create_out out;
  Host& h = host(req);
  // Both the host and the header are taken from req now, because the undo below runs after the
  // reply, when req may no longer be used.
  fuse_in_header hd = header(req, parent, FUSE_CREATE);
  int st = h.fs().Create(hd, in, name, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // Comes ahead of the reply, which reads fi, and ahead of releaseIn(fi), which would otherwise
  // release whatever handle number fi held before.
  setOpenFlags(fi, out.open);
  fuse_entry_param e = toEntry(out.entry);
  if (fuse_reply_create(req, &e, fi) == -ENOENT) {
    // The caller is gone: no release and no forget will come for this open and lookup.
    hd.nodeid = out.entry.nodeid;
    // The header was built for the parent directory, so it is pointed at the new file first. The
    // handle is released before the lookup is given back, so the node is still counted while its
    // handle closes.
    h.fs().Release(hd, releaseIn(fi));
    h.fs().Forget(out.entry.nodeid, 1);
  }
}

// Opens a file or a directory; a reply nobody waits for any more releases the handle again.
void openAny(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool dir) {
  fuse_open_in in;
  in.flags = static_cast<uint32_t>(fi->flags);
  fuse_open_out out;
  Host& h = host(req);
  // Kept in a variable because it serves twice: for the open, and for the release after a reply
  // that failed, when req is gone.
  fuse_in_header hd = header(req, ino, dir ? FUSE_OPENDIR : FUSE_OPEN);
  int st = dir ? h.fs().OpenDir(hd, in, out) : h.fs().Open(hd, in, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  setOpenFlags(fi, out);
  // Only -ENOENT, the sign that the kernel dropped the request, undoes the open. After a
  // successful reply the release arrives later as a request of its own, and releasing here too
  // would close the handle twice.
  if (fuse_reply_open(req, fi) != -ENOENT) return;
  if (dir)
    h.fs().ReleaseDir(hd, releaseIn(fi));
  else
    h.fs().Release(hd, releaseIn(fi));
}

void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { openAny(req, ino, fi, false); }

void llRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  // One buffer per session thread, as large as the largest read the kernel sends.
  thread_local std::vector<char> buf;
  // The buffer grows and never shrinks: after a read of 1 MiB, one of 4 KiB uses the same memory.
  // Reusing it for the next request is fine because fuse_reply_buf has written the data out by the
  // time it returns.
  if (buf.size() < size) buf.resize(size);
  fuse_read_in in;
  in.fh = fi->fh;
  in.offset = static_cast<uint64_t>(off);
  in.size = static_cast<uint32_t>(size);
  in.lock_owner = fi->lock_owner;
  in.flags = static_cast<uint32_t>(fi->flags);
  size_t n = 0;
  Host& h = host(req);
  int st = h.fs().Read(header(req, ino, FUSE_READ), in, buf.data(), n);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // n is what the core delivered, not what was asked for. It is 0 at the end of the file, and the
  // empty reply below tells the program so. Relaxed order is enough for a lone counter that guards
  // no other data.
  if (Host::Metrics* m = h.metrics()) m->readBytes.fetch_add(n, std::memory_order_relaxed);
  fuse_reply_buf(req, buf.data(), n);
}

void llWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off,
             fuse_file_info* fi) {
  fuse_write_in in;
  in.fh = fi->fh;
  in.offset = static_cast<uint64_t>(off);
  in.size = static_cast<uint32_t>(size);
  in.lock_owner = fi->lock_owner;
  in.flags = static_cast<uint32_t>(fi->flags);
  fuse_write_out out;
  Host& h = host(req);
  int st = h.fs().Write(header(req, ino, FUSE_WRITE), in, data, out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // Counts the bytes the core took. If 4096 are offered and out.size is 1000, both the counter and
  // the reply say 1000, and the program sees a short write.
  if (Host::Metrics* m = h.metrics())
    m->writtenBytes.fetch_add(out.size, std::memory_order_relaxed);
  fuse_reply_write(req, out.size);
}

// The kernel sends a flush whenever a descriptor of the file is closed, so one open can bring
// several after a dup or fork. The handle stays valid until llRelease, and the status given here
// is what close returns.
void llFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  fuse_flush_in in;
  in.fh = fi->fh;
  in.lock_owner = fi->lock_owner;
  fuse_reply_err(req, host(req).fs().Flush(header(req, ino, FUSE_FLUSH), in));
}

void llRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // The reply is 0 whatever happened, since the kernel has no caller left to hand a release error
  // to.
  host(req).fs().Release(header(req, ino, FUSE_RELEASE), releaseIn(fi));
  fuse_reply_err(req, 0);
}

fuse_fsync_in fsyncIn(int datasync, const fuse_file_info* fi) {
  fuse_fsync_in in;
  in.fh = fi ? fi->fh : 0;
  // libfuse reduced the protocol's flag to an int; this turns any nonzero value back into the
  // flag. Shared by llFsync and llFsyncdir.
  in.fsync_flags = datasync ? FUSE_FSYNC_FDATASYNC : 0;
  return in;
}

void llFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  fuse_reply_err(req, host(req).fs().Fsync(header(req, ino, FUSE_FSYNC), fsyncIn(datasync, fi)));
}

void llOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { openAny(req, ino, fi, true); }

// The core packs the entries as the kernel reads them, so its list is the reply as it is.
void readdirAny(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                bool plus) {
  fuse_read_in in;
  in.fh = fi->fh;
  // The offset is not a byte position but the mark that came with the last entry the kernel took,
  // with 0 for the start.
  in.offset = static_cast<uint64_t>(off);
  in.size = static_cast<uint32_t>(size);
  // Bounded by the size the kernel asked for, since a reply larger than the kernel's buffer would
  // be rejected.
  DirList list(size);
  FS& fs = host(req).fs();
  int st = plus ? fs.ReadDirPlus(header(req, ino, FUSE_READDIRPLUS), in, list)
                : fs.ReadDir(header(req, ino, FUSE_READDIR), in, list);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  // An empty list is sent as an empty reply, which the kernel reads as the end of the directory.
  fuse_reply_buf(req, list.bytes().data(), list.bytes().size());
}

void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirAny(req, ino, size, off, fi, false);
}

void llReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirAny(req, ino, size, off, fi, true);
}

void llReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  host(req).fs().ReleaseDir(header(req, ino, FUSE_RELEASEDIR), releaseIn(fi));
  fuse_reply_err(req, 0);
}

void llFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  fuse_reply_err(req,
                 host(req).fs().FsyncDir(header(req, ino, FUSE_FSYNCDIR), fsyncIn(datasync, fi)));
}

void llStatfs(fuse_req_t req, fuse_ino_t ino) {
  fuse_statfs_out out;
  int st = host(req).fs().StatFs(header(req, ino, FUSE_STATFS), out);
  if (st != 0) {
    fuse_reply_err(req, st);
    return;
  }
  struct statvfs sv = toStatvfs(out.st);
  fuse_reply_statfs(req, &sv);
}

void llAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  fuse_access_in in;
  in.mask = static_cast<uint32_t>(mask);
  fuse_reply_err(req, host(req).fs().Access(header(req, ino, FUSE_ACCESS), in));
}

void llGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Host& h = host(req);
  std::string value;
  std::string_view n = name;
  // The control attributes tell what the mount holds and what it refused, names inside
  // folders another user may not list included: they answer only the user who mounted and
  // the superuser, also when other users may use the mount.
  if (ino == FUSE_ROOT_ID && (n == kStatusAttr || n == kConflictsAttr)) {
    const uid_t asker = fuse_req_ctx(req)->uid;
    // With a mount run by user 1000, user 1001 gets EACCES while 1000 and 0 go on. The check sits
    // before the values are built, and it covers the root node only: the same names on another
    // node fall through to the core's answer.
    if (asker != 0 && asker != getuid()) {
      fuse_reply_err(req, EACCES);
      return;
    }
  }
  if (ino == FUSE_ROOT_ID && n == kStatusAttr) {
    value = h.StatusJSON();
  } else if (ino == FUSE_ROOT_ID && n == kConflictsAttr) {
    value = h.Conflicts();
  } else {
    // Not ENOSYS: the kernel would stop asking for any attribute of the mount, the control
    // attributes of the root included.
    int st = h.fs().GetXAttr(header(req, ino, FUSE_GETXATTR));
    // The core is given no attribute name and returns no value, so even a status of 0 leaves
    // nothing to send and becomes EOPNOTSUPP like ENOSYS. Other errors pass unchanged.
    fuse_reply_err(req, st == ENOSYS || st == 0 ? EOPNOTSUPP : st);
    return;
  }
  // A caller usually asks twice: with size 0 for the length, then with a buffer. A value of 300
  // bytes answers 300 to size 0, ERANGE to size 256 and the bytes themselves to size 512. The
  // value is fetched anew on each call, so it can have grown in between; ERANGE then tells the
  // caller to start over.
  if (size == 0) {
    fuse_reply_xattr(req, value.size());
  } else if (value.size() > size) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

// Name, value and flags are dropped, and the core decides from the header alone. ENOSYS may pass
// through here: the kernel remembers it for each operation separately, so it would stop sending
// setxattr but go on sending getxattr.
void llSetxattr(fuse_req_t req, fuse_ino_t ino, const char*, const char*, size_t, int) {
  fuse_reply_err(req, host(req).fs().SetXAttr(header(req, ino, FUSE_SETXATTR)));
}

// No names are sent from here, so the control attributes do not show up in a listing and have to
// be asked for by name.
void llListxattr(fuse_req_t req, fuse_ino_t ino, size_t) {
  fuse_reply_err(req, host(req).fs().ListXAttr(header(req, ino, FUSE_LISTXATTR)));
}

void llRemovexattr(fuse_req_t req, fuse_ino_t ino, const char*) {
  fuse_reply_err(req, host(req).fs().RemoveXAttr(header(req, ino, FUSE_REMOVEXATTR)));
}

// The mode and the range are not handed on; the core sees only who asks and for which node. The
// same holds for llLseek and llCopyFileRange below.
void llFallocate(fuse_req_t req, fuse_ino_t ino, int, off_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, host(req).fs().Fallocate(header(req, ino, FUSE_FALLOCATE)));
}

void llLseek(fuse_req_t req, fuse_ino_t ino, off_t, int, fuse_file_info*) {
  fuse_reply_err(req, host(req).fs().Lseek(header(req, ino, FUSE_LSEEK)));
}

void llCopyFileRange(fuse_req_t req, fuse_ino_t ino, off_t, fuse_file_info*, fuse_ino_t, off_t,
                     fuse_file_info*, size_t, int) {
  fuse_reply_err(req, host(req).fs().CopyFileRange(header(req, ino, FUSE_COPY_FILE_RANGE)));
}

// The handlers of a read-only mount's changes: refused before the core, so nothing is recorded.
template <class... Args>
void refuseChange(fuse_req_t req, Args...) {
  // The pack Args takes the place of each operation's own parameters: assigning refuseChange to a
  // slot of the table makes the compiler deduce them from the slot's type, so one template fits
  // every signature.
  fuse_reply_err(req, EROFS);
}

void llOpenReadOnly(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // O_RDONLY is 0, so it cannot be tested as a bit and the access mode is compared whole. O_TRUNC
  // is refused even with O_RDONLY: llInit asks for atomic truncation, so the kernel sends the
  // truncation as an open flag and not as a setattr that the table would refuse.
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) {
    fuse_reply_err(req, EROFS);
    return;
  }
  openAny(req, ino, fi, false);
}

void llInit(void*, fuse_conn_info* conn) {
  // Large requests where the kernel allows them (libfuse caps them to its buffer).
  conn->max_write = kMaxIO;
  conn->max_readahead = kMaxIO;
  // Up to 64 background requests, readahead among them, may be pending; from 48 on, three quarters
  // of that, the kernel treats the mount as congested. The threshold has to stay below the limit
  // to have an effect.
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  // A granularity of 1 ns makes the kernel keep times as toStat sends them, without rounding.
  conn->time_gran = 1;
  // Asks for a capability only if the kernel offers it, because libfuse ends the session when want
  // holds a bit that capable lacks.
  auto want = [conn](unsigned cap) {
    if (conn->capable & cap) conn->want |= cap;
  };
  want(FUSE_CAP_ATOMIC_O_TRUNC);  // the core truncates on open
  want(FUSE_CAP_READDIRPLUS);
  // Lets the kernel choose between plain and plus listings as it goes, so both readdir handlers
  // stay in use.
  want(FUSE_CAP_READDIRPLUS_AUTO);
  want(FUSE_CAP_CACHE_SYMLINKS);  // a link's target never changes; a new one is a new inode
  // Cached pages of a file are dropped when its attributes show a new size or modification time.
  want(FUSE_CAP_AUTO_INVAL_DATA);
  // The core writes back on its own; the kernel must pass every write through.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// A handler counted in the mount's metrics, when it has them: the request and its duration
// under the operation's name. The host is found before the handler runs, since a reply ends
// the request.
template <auto Handler, size_t Op, class... Args>
void timed(fuse_req_t req, Args... args) {
  // Metrics::Op returns kCount for a name that is not in kOps, so a misspelt name in makeTable
  // stops the build instead of indexing past ops.
  static_assert(Op < Host::Metrics::kCount, "an operation without a name");
  Host::Metrics* m = host(req).metrics();
  // Without metrics the clock is not read at all.
  if (!m) {
    Handler(req, args...);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  Handler(req, args...);
  // Uses only m and start, as req ended with the handler's reply. The time covers the core's work
  // and the sending of the reply.
  m->ops[Op]->Observe(std::chrono::steady_clock::now() - start);
}

// The table holds bare C function pointers that can carry no state, so handler and index are
// template arguments and each slot gets a function of its own. TIMED(read, llRead) looks up
// "read", the entry at index 15 of kOps, and counts in ops[15].
#define TIMED(name, handler) timed<handler, Host::Metrics::Op(#name)>

fuse_lowlevel_ops makeTable() {
  fuse_lowlevel_ops o;
  // Slots left null are answered ENOSYS by libfuse, so an operation not assigned below is one the
  // mount does not offer.
  memset(&o, 0, sizeof o);
  // Not wrapped in TIMED, since init is called with the connection and has no request to find the
  // host by.
  o.init = llInit;
  o.lookup = TIMED(lookup, llLookup);
  o.forget = TIMED(forget, llForget);
  o.forget_multi = TIMED(forget_multi, llForgetMulti);
  o.getattr = TIMED(getattr, llGetattr);
  o.setattr = TIMED(setattr, llSetattr);
  o.readlink = TIMED(readlink, llReadlink);
  o.mknod = TIMED(mknod, llMknod);
  o.mkdir = TIMED(mkdir, llMkdir);
  o.symlink = TIMED(symlink, llSymlink);
  o.link = TIMED(link, llLink);
  o.unlink = TIMED(unlink, llUnlink);
  o.rmdir = TIMED(rmdir, llRmdir);
  o.rename = TIMED(rename, llRename);
  o.create = TIMED(create, llCreate);
  o.open = TIMED(open, llOpen);
  o.read = TIMED(read, llRead);
  o.write = TIMED(write, llWrite);
  o.flush = TIMED(flush, llFlush);
  o.release = TIMED(release, llRelease);
  o.fsync = TIMED(fsync, llFsync);
  o.opendir = TIMED(opendir, llOpendir);
  o.readdir = TIMED(readdir, llReaddir);
  o.readdirplus = TIMED(readdirplus, llReaddirplus);
  o.releasedir = TIMED(releasedir, llReleasedir);
  o.fsyncdir = TIMED(fsyncdir, llFsyncdir);
  o.statfs = TIMED(statfs, llStatfs);
  o.access = TIMED(access, llAccess);
  o.getxattr = TIMED(getxattr, llGetxattr);
  o.setxattr = TIMED(setxattr, llSetxattr);
  o.listxattr = TIMED(listxattr, llListxattr);
  o.removexattr = TIMED(removexattr, llRemovexattr);
  o.fallocate = TIMED(fallocate, llFallocate);
  o.lseek = TIMED(lseek, llLseek);
  o.copy_file_range = TIMED(copy_file_range, llCopyFileRange);
  return o;
}

fuse_lowlevel_ops makeReadOnlyTable() {
  // Starts from the full table, so operations that read behave alike on both kinds of mount. An
  // operation that changes something and is added to makeTable must also be refused here, or a
  // read-only mount would serve it. The slots replaced below are not timed, so they add nothing to
  // the operation metrics.
  fuse_lowlevel_ops o = makeTable();
  o.setattr = refuseChange;
  o.mknod = refuseChange;
  o.mkdir = refuseChange;
  o.symlink = refuseChange;
  o.link = refuseChange;
  o.unlink = refuseChange;
  o.rmdir = refuseChange;
  o.rename = refuseChange;
  o.create = refuseChange;
  o.open = llOpenReadOnly;
  o.write = refuseChange;
  o.setxattr = refuseChange;
  o.removexattr = refuseChange;
  o.fallocate = refuseChange;
  o.copy_file_range = refuseChange;
  return o;
}

#undef TIMED

}  // namespace

// The two references and the pointers in ops lead into reg, which is declared before them and is
// therefore built first and destroyed last.
Host::Metrics::Metrics(Host& h)
    : readBytes(reg.Counter("corvane_mount_read_bytes_total", "Bytes read by programs.")),
      writtenBytes(reg.Counter("corvane_mount_written_bytes_total", "Bytes written by programs.")) {
  // One series for each name, such as op="lookup", stored at the name's own index so that timed
  // finds it by the number computed at compile time.
  for (size_t i = 0; i < kCount; i++)
    ops[i] = &reg.Durations("corvane_mount_operation_seconds",
                            "Requests of the kernel by operation and how long they took.",
                            std::string("op=\"") + kOps[i] + "\"");
  // The callbacks below keep this raw pointer and run whenever the metrics are read, so the FS has
  // to live as long as anyone may read them.
  client::FS* fs = &h.fs();
  // Takes a function that picks a field and returns the callback for the gauge. Every gauge calls
  // Status() for itself, so the values of one scrape can come from slightly different moments.
  auto status = [fs](auto field) { return [fs, field] { return double(field(fs->Status())); }; };
  reg.Gauge("corvane_mount_unsent_changes", "Changes not yet accepted by the service.",
            status([](const client::Status& s) { return s.Unsent; }));
  reg.Gauge("corvane_mount_unsent_bytes", "Bytes of the changes not yet accepted.",
            status([](const client::Status& s) { return s.UnsentBytes; }));
  reg.Gauge("corvane_mount_oldest_unsent_seconds", "How long the oldest unsent change waited.",
            status([](const client::Status& s) { return s.OldestUnsent; }));
  // The final true is passed for exactly the gauges whose names end in _total: running counts, as
  // opposed to levels that rise and fall.
  reg.Gauge("corvane_mount_conflicts_total", "Changes the service refused since the mount.",
            status([](const client::Status& s) { return s.Conflicts; }), true);
  reg.Gauge("corvane_mount_cache_hits_total", "Reads of objects found in the cache.",
            status([](const client::Status& s) { return s.Cache.Hits; }), true);
  reg.Gauge("corvane_mount_cache_misses_total", "Reads of objects fetched from the store.",
            status([](const client::Status& s) { return s.Cache.Misses; }), true);
  reg.Gauge("corvane_mount_cache_bytes", "Bytes the cache holds.",
            status([](const client::Status& s) { return s.Cache.Bytes; }));
  reg.Gauge("corvane_mount_staged_bytes", "Bytes of written blocks staged on this disk.",
            status([](const client::Status& s) { return s.Cache.Staged; }));
  reg.Gauge("corvane_mount_nodes", "Files and folders the mount knows.",
            status([](const client::Status& s) { return s.Nodes; }));
  // Takes a pointer to a member, so one lambda serves the four counters below. Each is a single
  // atomic load and needs no Status() call.
  auto traffic = [fs](std::atomic<int64_t> client::FS::traffic::*field) {
    return [fs, field] { return double((fs->traffic.*field).load(std::memory_order_relaxed)); };
  };
  reg.Gauge("corvane_mount_cache_read_bytes_total",
            "Bytes read from the cache for programs' reads.",
            traffic(&client::FS::traffic::cacheBytes), true);
  reg.Gauge("corvane_mount_store_read_bytes_total",
            "Bytes fetched from the store for programs' reads.",
            traffic(&client::FS::traffic::storeBytes), true);
  reg.Gauge("corvane_mount_uploads_in_flight", "Objects being stored now.",
            traffic(&client::FS::traffic::uploading));
  reg.Gauge("corvane_mount_store_retries_total", "Store requests asked again after a failure.",
            traffic(&client::FS::traffic::storeRetries), true);
}

const fuse_lowlevel_ops Host::Ops::table = makeTable();
const fuse_lowlevel_ops Host::Ops::readOnly = makeReadOnlyTable();

// A validity of 1 s and 500,000,000 ns becomes 1.5.
double seconds(uint64_t s, uint32_t ns) { return double(s) + double(ns) / 1e9; }

struct stat toStat(const fuse_attr& a) {
  struct stat st;
  // Whatever is not set below, st_dev among it, reaches libfuse as 0 and not as leftover stack
  // content.
  memset(&st, 0, sizeof st);
  st.st_ino = a.ino;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.blocks);
  st.st_atim = toTimespec(a.atime, a.atimensec);
  st.st_mtim = toTimespec(a.mtime, a.mtimensec);
  st.st_ctim = toTimespec(a.ctime, a.ctimensec);
  st.st_mode = a.mode;
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_rdev = a.rdev;
  st.st_blksize = a.blksize;
  return st;
}

fuse_entry_param toEntry(const fuse_entry_out& e) {
  fuse_entry_param p;
  memset(&p, 0, sizeof p);
  p.ino = e.nodeid;
  p.generation = e.generation;
  p.attr = toStat(e.attr);
  // Attributes and name expire separately: the kernel may have to ask for fresh attributes while
  // it still trusts the name, or the reverse.
  p.attr_timeout = seconds(e.attr_valid, e.attr_valid_nsec);
  p.entry_timeout = seconds(e.entry_valid, e.entry_valid_nsec);
  return p;
}

struct statvfs toStatvfs(const fuse_kstatfs& s) {
  struct statvfs v;
  memset(&v, 0, sizeof v);
  v.f_bsize = s.bsize;
  // The block counts are in units of f_frsize, not f_bsize, so the two sizes must not be
  // exchanged.
  v.f_frsize = s.frsize;
  v.f_blocks = s.blocks;
  v.f_bfree = s.bfree;
  v.f_bavail = s.bavail;
  v.f_files = s.files;
  v.f_ffree = s.ffree;
  // The protocol has one count of free files and none for ordinary users, so the same number fills
  // both fields.
  v.f_favail = s.ffree;
  v.f_namemax = s.namelen;
  return v;
}

fuse_setattr_in toSetattr(const struct stat& st, int toSet, const fuse_file_info* fi) {
  // libfuse's "to set" bits are the protocol's, except that it splits the kernel's one bit
  // for clearing set-user-id and set-group-id in two.
  constexpr struct {
    int from;
    uint32_t to;
  } bits[] = {
      {FUSE_SET_ATTR_MODE, FATTR_MODE},
      {FUSE_SET_ATTR_UID, FATTR_UID},
      {FUSE_SET_ATTR_GID, FATTR_GID},
      {FUSE_SET_ATTR_SIZE, FATTR_SIZE},
      {FUSE_SET_ATTR_ATIME, FATTR_ATIME},
      {FUSE_SET_ATTR_MTIME, FATTR_MTIME},
      {FUSE_SET_ATTR_ATIME_NOW, FATTR_ATIME_NOW},
      {FUSE_SET_ATTR_MTIME_NOW, FATTR_MTIME_NOW},
      {FUSE_SET_ATTR_CTIME, FATTR_CTIME},
      {FUSE_SET_ATTR_KILL_SUID, FATTR_KILL_SUIDGID},
      {FUSE_SET_ATTR_KILL_SGID, FATTR_KILL_SUIDGID},
  };
  fuse_setattr_in in;
  // Both kill bits lead to the same flag, so either one or both set it once. Mode together with
  // the two kill bits gives FATTR_MODE | FATTR_KILL_SUIDGID. A bit that is not in the table is
  // left out.
  for (const auto& b : bits)
    if (toSet & b.from) in.valid |= b.to;
  if (fi) {
    in.valid |= FATTR_FH;
    in.fh = fi->fh;
    in.lock_owner = fi->lock_owner;
  }
  // All values are copied whether or not they were asked for; only the bits in valid tell the core
  // which ones count.
  in.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 wraps when made unsigned: -2 becomes 2^64 - 2, and toTimespec turns it back
  // into -2 on the way out.
  in.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  in.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  in.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  in.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  in.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  in.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  in.mode = st.st_mode;
  in.uid = st.st_uid;
  in.gid = st.st_gid;
  return in;
}

}  // namespace fusehost
