// Namespace operations: look up, create, remove and rename names, change attributes, read
// links, open and close files, statistics. Each decides under `mu` through `do_` and records
// every change as a pending operation in the same hold of `mu`, so the log's order is the order
// in which the host saw the changes.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "client/fs.h"

namespace client {

namespace {

// The limit is in bytes. StatFs also reports it to the host as the longest name.
constexpr size_t kMaxName = 255;
// In octal these are 02000, 04000 and 010.
constexpr uint32_t kSetGID = 0x400, kSetUID = 0x800, kGroupExec = 0x8;
constexpr uint32_t kPermMask = 07777;
constexpr uint32_t kLinkMode = proto::kLink | 0777;
// Ancestors climbed to find whether a directory would move beneath itself.
constexpr size_t kMaxDepth = 1 << 16;

void touch(node* n, int64_t t) {
  n->attr.Mtime = t;
  n->attr.Ctime = t;
}

}  // namespace

// Numbers are handed out from the reserved range [inoNext, inoEnd), and the service is asked only
// when that range is used up. With Start 100 and N 50, callers get 100 to 149 and the next call
// reserves again. inoMu is held across the request, so concurrent callers wait for one reservation
// instead of each making their own. On failure the old range stays as it was and the caller gets
// EIO.
int FS::newIno(uint64_t& ino) {
  std::lock_guard<std::mutex> l(inoMu);
  if (inoNext >= inoEnd) {
    proto::AllocResp r;
    util::Error e = rpc("Alloc", proto::Empty{}, &r);
    if (!e && r.N == 0) e = util::Error::New("the service reserved no numbers");
    // Numbers are outside input too: 0 and the root's are no file's, and the range may not wrap.
    if (!e && (r.Start < 2 || r.N > UINT64_MAX - r.Start))
      e = util::Error::New("the service reserved numbers no file can have");
    if (e) {
      conf.log.Logf("drive: inode numbers: %s", e.text().c_str());
      return EIO;
    }
    inoNext = r.Start;
    inoEnd = r.Start + r.N;
  }
  ino = inoNext++;
  return 0;
}

// The mount's number fills the high half and a counter the low half: number 3 with the counter
// going from 6 to 7 gives 0x300000007. No lock is taken here for the counter; the callers in make
// and SetAttr run inside do_.
uint64_t FS::newVer() {
  vers++;
  return (uint64_t{num.load()} << 32) | vers;
}

// An entry number of 0 means the directory has no such name. The result is a bare pointer that
// holds no reference, so a caller that needs the node past a drop or past this hold of `mu` must
// take a nodeRef or a pin.
node* FS::child(node* d, std::string_view name) const {
  uint64_t i = d->entry(name);
  return i ? nodes.find(i) : nullptr;
}

int FS::Lookup(const fuse_in_header& h, std::string_view name, fuse_entry_out& out) {
  if (name.size() > kMaxName) return ENAMETOOLONG;
  return do_([&]() -> verdict {
    verdict v;
    // When dir returns null it has put the reason in v, so the body passes v on unchanged.
    node* p = dir(h.nodeid, v);
    if (!p) return v;
    node* c = child(p, name);
    if (!c) return verdict::of(ENOENT);
    fillEntry(out, c);
    return {};
  });
}

// Common path of Mknod, Mkdir, Symlink and Create; mode must already carry the type bits. If the
// name is taken the result is EEXIST, and when existing is given it receives the node with a pin
// that the caller must give back. With open set, the new node starts with one open counted.
int FS::make(const fuse_in_header& h, std::string_view name, uint32_t mode, uint32_t rdev,
             std::string_view target, bool open, nodeRef* existing, fuse_entry_out& out) {
  if (name.size() > kMaxName) return ENAMETOOLONG;
  throttle();
  // Held until the creation is recorded or has failed; from then on pendCreates counts it.
  std::optional<reservation> quota = roomForFile();
  if (!quota) return ENOSPC;
  uint64_t ino = 0;
  // Reserving may need a request to the service, so it happens before do_ takes `mu`. If the name
  // turns out to exist, the number is simply left unused.
  if (int st = newIno(ino); st != 0) return st;
  int st = do_([&]() -> verdict {
    verdict v;
    node* p = dir(h.nodeid, v);
    if (!p) return v;
    if (node* c = child(p, name)) {
      if (existing) {
        // The pin is taken in the same hold that found the name, so the node stays put until
        // Create has opened it.
        c->pins++;
        *existing = c;
      }
      return verdict::of(EEXIST);
    }
    int64_t t = now();
    nodeRef n = newNode();
    n->ino = ino;
    n->typ = mode & proto::kTypeMask;
    n->parent = p->ino;
    n->name = std::string(name);
    if (!target.empty()) n->extra().target = std::string(target);
    n->loaded = true;
    n->attr.Mode = mode;
    n->attr.Uid = conf.MapOwner ? conf.DriveUID : h.uid;
    n->attr.Gid = conf.MapOwner ? conf.DriveGID : h.gid;
    n->attr.Rdev = rdev;
    n->attr.Nlink = 1;
    n->attr.Size = target.size();
    n->attr.Atime = n->attr.Mtime = n->attr.Ctime = t;
    n->ver = newVer();
    // A set-group-ID directory passes on its group, overriding the one chosen above even under
    // MapOwner. Under a parent with mode 02775 and group 50, a new file gets group 50, and a new
    // directory gets the group and the bit too.
    if (p->attr.Mode & kSetGID) {
      n->attr.Gid = p->attr.Gid;
      if (n->isDir()) n->attr.Mode |= kSetGID;
    }
    // A new directory has no entries, so its listing counts as known at once. It starts with two
    // links, and the parent gains one that remove or Rename later takes back.
    if (n->isDir()) {
      n->attr.Nlink = 2;
      n->attr.Size = 0;
      n->known = true;
      n->dir().checkedAt = mono();
      p->attr.Nlink++;
    }
    if (open) n->opens++;
    nodes.put(ino, n.get());
    grew();
    p->dir().entries[std::string(name)] = ino;
    touch(p, t);

    pend e;
    e.op.Kind = proto::kCreate;
    e.op.Dir = p->ino;
    e.op.Name = std::string(name);
    e.op.Ino = ino;
    // The entry takes the attributes as they stand here, so whatever belongs to the creation must
    // be set on the node before this point.
    e.op.Attr = n->attr;
    e.op.Target = std::string(target);
    e.op.Time = t;
    e.op.IsDir = n->isDir();
    e.op.New = n->ver;
    record({n.get()}, std::move(e));
    fillEntry(out, n.get());
    return {};
  });
  return st;
}

int FS::Mknod(const fuse_in_header& h, const fuse_mknod_in& in, std::string_view name,
              fuse_entry_out& out) {
  // The type bits come from the host's mode here, whereas Mkdir and Create mask them off and set
  // their own.
  return make(h, name, in.mode & ~in.umask, in.rdev, {}, false, nullptr, out);
}

int FS::Mkdir(const fuse_in_header& h, const fuse_mkdir_in& in, std::string_view name,
              fuse_entry_out& out) {
  // For example, mode 0777 with umask 022 becomes 0755 plus the directory type.
  return make(h, name, (in.mode & ~in.umask & kPermMask) | proto::kDir, 0, {}, false, nullptr, out);
}

int FS::Symlink(const fuse_in_header& h, std::string_view target, std::string_view name,
                fuse_entry_out& out) {
  return make(h, name, kLinkMode, 0, target, false, nullptr, out);
}

int FS::Create(const fuse_in_header& h, const fuse_create_in& in, std::string_view name,
               fuse_create_out& out) {
  out = fuse_create_out{};
  nodeRef c;
  int st =
      make(h, name, (in.mode & ~in.umask & kPermMask) | proto::kReg, 0, {}, true, &c, out.entry);
  if (st != EEXIST || !c) return st;
  // The name exists: open it, unless the caller asked for a new file.
  auto done = [&](int s) {
    unpin(c.get());
    return s;
  };
  if (in.flags & O_EXCL) return done(EEXIST);
  // h.nodeid names the parent directory, while Open acts on the node in the header, so a copy is
  // pointed at the existing file.
  fuse_in_header oh = h;
  bool isDir;
  {
    std::lock_guard<std::mutex> l(mu);
    isDir = c->isDir();
    oh.nodeid = c->ino;
  }
  if (isDir) return done(EISDIR);
  fuse_open_in oi;
  oi.flags = in.flags;
  if (int s = Open(oh, oi, out.open); s != 0) return done(s);
  // The reply is filled after Open because O_TRUNC may have changed the size. The pin is given
  // back only once do_ has returned.
  return done(do_([&]() -> verdict {
    if (verdict v = gov(c.get()); !v.go()) return v;
    fillEntry(out.entry, c.get());
    return {};
  }));
}

int FS::Link(const fuse_in_header&, const fuse_link_in&, std::string_view, fuse_entry_out&) {
  return EPERM;  // hard links are not supported
}

// Common path of Unlink and Rmdir. The checks, including the one that may answer wait, come before
// the first change, so a body that has to be run again finds the tree untouched.
int FS::remove(const fuse_in_header& h, std::string_view name, bool isDir) {
  throttle();
  preload(h.nodeid, name);
  return do_([&]() -> verdict {
    verdict v;
    node* p = dir(h.nodeid, v);
    if (!p) return v;
    node* c = child(p, name);
    if (!c) return verdict::of(ENOENT);
    if (isDir) {
      if (!c->isDir()) return verdict::of(ENOTDIR);
      if (wants(c)) return verdict::wait(c->ino);  // its listing decides emptiness
      if (c->d && !c->d->entries.empty()) return verdict::of(ENOTEMPTY);
      p->attr.Nlink--;
    } else if (c->isDir()) {
      return verdict::of(EISDIR);
    }
    // drop(c) comes before the last uses of c in the log entry, so this reference keeps the node
    // until the body ends.
    nodeRef keep(c);
    int64_t t = now();
    p->d->entries.erase(p->d->entries.find(name));
    touch(p, t);
    drop(c);
    pend e;
    e.op.Kind = proto::kRemove;
    e.op.Dir = p->ino;
    e.op.Name = std::string(name);
    e.op.Ino = c->ino;
    e.op.Time = t;
    e.op.IsDir = isDir;
    record({c}, std::move(e));
    return {};
  });
}

int FS::Unlink(const fuse_in_header& h, std::string_view name) { return remove(h, name, false); }
int FS::Rmdir(const fuse_in_header& h, std::string_view name) { return remove(h, name, true); }

int FS::Rename(const fuse_in_header& h, const fuse_rename2_in& in, std::string_view a,
               std::string_view b) {
  // Only the no-replace flag is supported; others, such as exchange, are refused.
  if (in.flags & ~kRenameNoReplace) return EINVAL;
  if (b.size() > kMaxName) return ENAMETOOLONG;
  throttle();
  preload(in.newdir, b);
  return do_([&]() -> verdict {
    verdict v;
    node* P = dir(h.nodeid, v);
    if (!P) return v;
    node* Q = dir(in.newdir, v);
    if (!Q) return v;
    node* S = child(P, a);
    if (!S) return verdict::of(ENOENT);
    pend e;
    e.op.Kind = proto::kRename;
    e.op.Dir = P->ino;
    e.op.Name = std::string(a);
    e.op.Dir2 = Q->ino;
    e.op.Name2 = std::string(b);
    e.op.Ino = S->ino;
    e.op.IsDir = S->isDir();
    node* T = child(Q, b);
    // The name is moved onto itself: nothing changes and nothing is recorded.
    if (T == S) return {};
    // A directory cannot move beneath itself: the subtree would be cut off from the root.
    if (S->isDir()) {
      // The climb starts at the target directory itself, which also catches a move of a directory
      // straight into itself. Moving /a into /a/b goes from b to a, meets S and gives EINVAL. The
      // depth limit ends the climb even if parent numbers formed a loop.
      node* up = Q;
      for (size_t k = 0; up && k < kMaxDepth; k++) {
        if (up == S) return verdict::of(EINVAL);
        if (up->parent == up->ino) break;  // the root
        up = nodes.find(up->parent);
      }
    }
    // Keeps the replaced node through drop and record; it is empty when the new name was free.
    nodeRef keepT(T);
    if (T) {
      if (in.flags & kRenameNoReplace) return verdict::of(EEXIST);
      if (S->isDir() && !T->isDir()) return verdict::of(ENOTDIR);
      if (!S->isDir() && T->isDir()) return verdict::of(EISDIR);
      if (T->isDir()) {
        if (wants(T)) return verdict::wait(T->ino);
        if (T->d && !T->d->entries.empty()) return verdict::of(ENOTEMPTY);
        // Q loses the link of the replaced directory here and gains that of S below, so its count
        // ends unchanged when S comes from another directory, while P ends one lower.
        Q->attr.Nlink--;
      }
      e.op.Replaced = T->ino;
      e.op.ReplacedDir = T->isDir();
      drop(T);
    }
    int64_t t = now();
    e.op.Time = t;
    P->d->entries.erase(P->d->entries.find(a));
    // Assigning overwrites the replaced node's number, so its entry needs no erase of its own.
    Q->dir().entries[std::string(b)] = S->ino;
    S->parent = Q->ino;
    S->name = std::string(b);
    S->attr.Ctime = t;
    if (S->isDir()) {
      P->attr.Nlink--;
      Q->attr.Nlink++;
    }
    touch(P, t);
    touch(Q, t);
    record({S, T}, std::move(e));
    return {};
  });
}

// The size is handled first through truncate, outside do_; the other attributes then change
// together in one hold of `mu`. The pin from revive spans both steps, so each later return goes
// through done.
int FS::SetAttr(const fuse_in_header& h, const fuse_setattr_in& in, fuse_attr_out& out) {
  throttle();
  revived r = revive(h.nodeid, true);
  if (!r.n) return r.status != 0 ? r.status : ESTALE;
  node* n = r.n.get();
  auto done = [&](int s) {
    unpin(n);
    return s;
  };
  if (in.valid & FATTR_SIZE) {
    if (n->typ != proto::kReg) return done(EINVAL);
    // Room for the growth, held until the truncation has been recorded.
    std::optional<reservation> quota = roomFor(n, in.size);
    if (!quota) return done(ENOSPC);
    if (int st = truncate(n, in.size); st != 0) return done(st);
    // A truncation by name has no handle whose close would hand it on: it would wait in
    // memory, unsent and unseen by other mounts, until some later event. It goes at once.
    if (!(in.valid & FATTR_FH)) flushContent(n);
  }
  constexpr uint32_t kAttrBits =
      FATTR_MODE | FATTR_UID | FATTR_GID | FATTR_ATIME | FATTR_MTIME | FATTR_KILL_SUIDGID;
  // Content written so far is handed on before the attributes change, keeping the order in which
  // the host made the two.
  if ((in.valid & kAttrBits) && n->typ == proto::kReg) flushContent(n);
  return done(do_([&]() -> verdict {
    if (verdict v = gov(n); !v.go()) return v;
    int64_t t = now();
    bool changed = false;
    proto::Attr& a = n->attr;
    if (in.valid & FATTR_MODE) {
      // The type comes from the node, so a mode change cannot turn it into another kind of file.
      a.Mode = (in.mode & kPermMask) | n->typ;
      changed = true;
    }
    if (in.valid & FATTR_KILL_SUIDGID) {
      // This works on the mode just set above. 06755 becomes 0755, but 06644 becomes 02644,
      // because set-group-ID without group execute is kept.
      a.Mode &= ~kSetUID;
      if (a.Mode & kGroupExec) a.Mode &= ~kSetGID;
      changed = true;
    }
    // Under MapOwner a change of owner succeeds without effect.
    if ((in.valid & (FATTR_UID | FATTR_GID)) && !conf.MapOwner) {
      if (in.valid & FATTR_UID) a.Uid = in.uid;
      if (in.valid & FATTR_GID) a.Gid = in.gid;
      changed = true;
    }
    if (in.valid & FATTR_ATIME) {
      // Times are kept in nanoseconds: 2 seconds and 500 nanoseconds give 2000000500. The signed
      // cast lets times before 1970 come out negative.
      a.Atime = (in.valid & FATTR_ATIME_NOW) ? t
                                             : static_cast<int64_t>(in.atime) * 1'000'000'000 +
                                                   static_cast<int32_t>(in.atimensec);
      changed = true;
    }
    if (in.valid & FATTR_MTIME) {
      a.Mtime = (in.valid & FATTR_MTIME_NOW) ? t
                                             : static_cast<int64_t>(in.mtime) * 1'000'000'000 +
                                                   static_cast<int32_t>(in.mtimensec);
      changed = true;
    }
    if (changed) {
      a.Ctime = t;
      // A node marked gone changes in memory only, with no log entry.
      if (!n->gone) {
        pend e;
        e.op.Kind = proto::kSetAttr;
        e.op.Dir = n->isDir() ? n->ino : n->parent;
        e.op.Ino = n->ino;
        e.op.Attr = a;
        e.op.IsDir = n->isDir();
        // When fold takes the change, neither a new version nor a new entry is made.
        if (!fold(n, e)) {
          // Base must be read before the next line replaces n->ver, so that the entry names both
          // the version it started from and the one it leads to.
          e.op.Base = n->ver;
          e.op.New = n->ver = newVer();
          record({n}, std::move(e));
        }
      }
    }
    attrReply(out, n);
    return {};
  }));
}

int FS::Readlink(const fuse_in_header& h, std::string& out) {
  return do_([&]() -> verdict {
    node* n = nodes.find(h.nodeid);
    if (!n) return lost(h.nodeid);
    if (verdict v = gov(n); !v.go()) return v;
    out = n->target();
    return {};
  });
}

int FS::Access(const fuse_in_header&, const fuse_access_in&) { return 0; }

// The open is counted under `mu` first, and the truncation for O_TRUNC follows outside it, with
// the nodeRef keeping the node in between.
int FS::Open(const fuse_in_header& h, const fuse_open_in& in, fuse_open_out& out) {
  nodeRef opened;
  bool file = false;
  int st = do_([&]() -> verdict {
    node* n = nodes.find(h.nodeid);
    if (!n) return lost(h.nodeid);
    if (verdict v = gov(n); !v.go()) return v;
    n->opens++;
    opened = n;
    file = n->typ == proto::kReg;
    return {};
  });
  if (st != 0) return st;
  out = fuse_open_out{};
  if (file && !conf.DropPages) out.open_flags = FOPEN_KEEP_CACHE;
  if ((in.flags & O_TRUNC) && file) {
    if (int t = truncate(opened.get(), 0); t != 0) {
      // The host sends no Release for an open that failed, so the count is given back here.
      release(opened.get());
      return t;
    }
  }
  return 0;
}

void FS::Release(const fuse_in_header& h, const fuse_release_in&) {
  nodeRef n;
  {
    std::lock_guard<std::mutex> l(mu);
    n = nodes.find(h.nodeid);
  }
  if (n) release(n.get());
}

int FS::Flush(const fuse_in_header& h, const fuse_flush_in&) {
  nodeRef n;
  {
    std::lock_guard<std::mutex> l(mu);
    n = nodes.find(h.nodeid);
  }
  if (!n) return 0;
  flushContent(n.get());
  return durable(n.get());
}

// The order matters: content is handed on first, so that the log tail read afterwards covers it,
// and broken is read only after the wait, when a failure in sending can show. A node no longer in
// the table still waits for the log.
int FS::Fsync(const fuse_in_header& h, const fuse_fsync_in&) {
  nodeRef n;
  {
    std::lock_guard<std::mutex> l(mu);
    n = nodes.find(h.nodeid);
  }
  if (n) {
    flushContent(n.get());
    if (int rc = durable(n.get())) return rc;
  }
  waitFlushed(logTail());
  if (!n) return 0;
  std::lock_guard<std::mutex> l(mu);
  return n->broken ? EIO : 0;
}

int FS::FsyncDir(const fuse_in_header&, const fuse_fsync_in&) {
  // This must precede logTail, so that the wait covers the content too. The wait is for the whole
  // log, not just this directory's entries.
  flushAllContent();
  waitFlushed(logTail());
  return 0;
}

int FS::StatFs(const fuse_in_header&, fuse_statfs_out& out) {
  proto::Usage u;
  {
    std::lock_guard<std::mutex> l(mu);
    u = usage;
  }
  uint64_t bytesLeft, filesLeft;
  roomLeft(bytesLeft, filesLeft);
  out = fuse_statfs_out{};
  fuse_kstatfs& st = out.st;
  st.bsize = st.frsize = 4096;
  st.namelen = kMaxName;
  // Without a quota: a large nominal size, less what the drive holds.
  uint64_t q = u.Quota ? u.Quota : uint64_t{1} << 40;
  // Without a quota, 2^40 bytes give 268435456 blocks, and 4 MiB held leaves 268434432 free. The
  // min keeps the subtraction from wrapping when the drive holds more than the nominal size; free
  // space is then 0.
  st.blocks = q / 4096;
  st.bfree = st.bavail = (u.Quota ? bytesLeft : q - std::min(q, u.Bytes)) / 4096;
  uint64_t f = u.FileQuota ? u.FileQuota : uint64_t{1} << 30;
  st.files = f;
  st.ffree = u.FileQuota ? filesLeft : f - std::min(f, u.Files);
  return 0;
}

}  // namespace client
