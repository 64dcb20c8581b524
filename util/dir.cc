/*
 * Confines file operations to the tree under a directory descriptor by resolving names one element
 * at a time. The Dir methods that take a name let Parent::Resolve check it and open the
 * directories on the way, then act on the last element relative to the descriptor reached;
 * MakeDirs walks by itself because it creates as it goes. File works on its own descriptor alone.
 * Failed system calls become SysErr values through SysError, and syncs pass through syncFd, which
 * prefers the handle's hook.
 */
#include "util/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/pool.h"

namespace util {

namespace {

// Flags of a handle that is only walked through: O_PATH where the platform has it, so that a
// directory without read permission can still be a root.
#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
#endif
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

int64_t nsOf(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode;
  fi.size = st.st_size;
#if defined(__APPLE__)
  fi.atime = nsOf(st.st_atimespec);
  fi.mtime = nsOf(st.st_mtimespec);
#else
  fi.atime = nsOf(st.st_atim);
  fi.mtime = nsOf(st.st_mtim);
#endif
  return fi;
}

// Division truncates toward zero, so a time before 1970 can leave a negative remainder, while
// utimensat wants nanoseconds from 0 to 999,999,999. The correction borrows a second: -1 gives 0 s
// and -1 ns, then -1 s and 999,999,999 ns.
struct timespec tsOf(int64_t ns) {
  struct timespec t;
  t.tv_sec = ns / 1'000'000'000;
  t.tv_nsec = ns % 1'000'000'000;
  if (t.tv_nsec < 0) {
    t.tv_sec -= 1;
    t.tv_nsec += 1'000'000'000;
  }
  return t;
}

// The directory that holds the last element of a name, and that element. The directory is the
// root itself (not owned) or a descriptor opened by walking the elements before the last.
class Parent {
 public:
  Parent() = default;
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;
  ~Parent() {
    if (own_) ::close(fd_);
  }
  int fd() const { return fd_; }
  const char* leaf() const { return leaf_.c_str(); }

  // Walks "a/b/f" by opening a from the root and b from a, and keeps f as the leaf without looking
  // at it, so the leaf may be absent or a link. A one-element name opens nothing and leaves fd()
  // equal to root. Call it once per object: a second call would lose track of an owned descriptor.
  Error Resolve(int root, std::string_view op, std::string_view name) {
    if (!BeneathName(name)) return SysError(op, name, EINVAL);
    fd_ = root;
    size_t start = 0;
    for (;;) {
      size_t slash = name.find('/', start);
      if (slash == std::string_view::npos) break;
      std::string elem(name.substr(start, slash - start));
      int next = ::openat(fd_, elem.c_str(), kWalkFlags);
      if (next < 0) return SysError(op, name, errno);
      // The root belongs to the Dir, so the first step must not close it; after that each
      // directory is closed once the next one is open.
      if (own_) ::close(fd_);
      fd_ = next;
      own_ = true;
      start = slash + 1;
    }
    leaf_ = std::string(name.substr(start));
    return Error();
  }

 private:
  int fd_ = -1;
  bool own_ = false;
  std::string leaf_;
};

// The names in an open, readable directory; takes ownership of fd.
Result<std::vector<std::string>> listFd(int fd, std::string_view name) {
  // On success fdopendir takes over fd, and closedir closes it; on failure fd is still open and is
  // closed here. errno is saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return SysError("list", name, e);
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a zero set before each call tells the two apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) break;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    out.emplace_back(de->d_name);
  }
  int e = errno;
  ::closedir(d);
  if (e) return SysError("list", name, e);
  return out;
}

// Removes leaf of dfd and, for a directory (never a link), everything beneath it.
Error removeAllAt(int dfd, const std::string& leaf, std::string_view shown) {
  // An entry already gone counts as removed, here and at the later steps, so a concurrent removal
  // is no error.
  struct stat st;
  if (::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Error() : SysError("remove", shown, errno);
  if (S_ISDIR(st.st_mode)) {
    int sub = ::openat(dfd, leaf.c_str(), kListFlags);
    if (sub < 0) return errno == ENOENT ? Error() : SysError("remove", shown, errno);
    // listFd closes the descriptor it is given, while sub is needed afterwards to remove the
    // children relative to it. The names are all read before the first removal, so deleting does
    // not disturb the listing. Each level of nesting keeps one descriptor open.
    int lfd = ::dup(sub);
    if (lfd < 0) {
      int e = errno;
      ::close(sub);
      return SysError("remove", shown, e);
    }
    auto names = listFd(lfd, shown);
    if (!names.ok()) {
      ::close(sub);
      return names.err;
    }
    for (const auto& n : names.value) {
      if (Error err = removeAllAt(sub, n, shown)) {
        ::close(sub);
        return err;
      }
    }
    ::close(sub);
    if (::unlinkat(dfd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return SysError("remove", shown, errno);
    return Error();
  }
  if (::unlinkat(dfd, leaf.c_str(), 0) != 0 && errno != ENOENT)
    return SysError("remove", shown, errno);
  return Error();
}

}  // namespace

Error SysError(std::string_view op, std::string_view name, int err) {
  std::string t(op);
  t += ' ';
  t += name;
  t += ": ";
  t += std::strerror(err);
  return Error(std::make_shared<SysErr>(std::move(t), err));
}

int Errno(const Error& e) {
  const SysErr* s = e.As<SysErr>();
  return s ? s->err : 0;
}

bool BeneathName(std::string_view name) {
  // A NUL would end the C string given to the kernel early, so the name checked and the name used
  // would differ.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // A trailing slash leaves an empty last element, so "a/" fails like "a//b". A "." element
    // passes, and ".." is compared whole, so "a..b" passes too.
    std::string_view elem = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool FileInfo::IsReg() const { return S_ISREG(mode); }
bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsLink() const { return S_ISLNK(mode); }

// ---- File

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}

// o is left with -1 so that its destructor closes nothing. An error from closing the old
// descriptor is lost; call Close first where it matters.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close().Ignore();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() { Close().Ignore(); }

Result<File> File::Dup() const {
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return SysError("duplicate the handle of", name_, errno);
  return File(d, name_);
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // fd_ becomes -1 before the result is known: the descriptor must not be closed twice, since its
  // number may already belong to another file. A second Close therefore succeeds and does nothing.
  int r = ::close(std::exchange(fd_, -1));
  return r == 0 ? Error() : SysError("close", name_, errno);
}

Result<std::string> File::ReadAt(int64_t off, size_t n) const {
  std::string out(n, '\0');
  if (Error e = ReadInto(off, out.data(), n)) return e;
  return out;
}

Error File::ReadInto(int64_t off, char* dst, size_t n) const {
  size_t got = 0;
  while (got < n) {
    // pread may give fewer bytes than asked, so each turn continues at off + got. It leaves the
    // file position alone, which lets threads share the handle.
    ssize_t r = ::pread(fd_, dst + got, n - got, off + int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", name_, errno);
    }
    if (r == 0)
      return Error(std::make_shared<SysErr>("read " + name_ + ": the file ends early", EIO));
    got += size_t(r);
  }
  return {};
}

Error File::ReadMapped(int64_t off, char* dst, size_t n) const {
  if (n == 0) return {};
  struct stat st;
  if (off < 0 || ::fstat(fd_, &st) != 0 || uint64_t(st.st_size) < uint64_t(off) + n)
    return ReadInto(off, dst, n);  // which says why
  // The mapping starts at the page holding off.
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  // mmap takes only page-aligned offsets. With 4096-byte pages, off 5000 and n 100 give from 4096,
  // a length of 1004 and a copy starting 904 bytes into the mapping.
  const int64_t from = off - off % page;
  const size_t len = size_t(off - from) + n;
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, from);
  if (m == MAP_FAILED) return ReadInto(off, dst, n);
  std::memcpy(dst, static_cast<const char*>(m) + (off - from), n);
  ::munmap(m, len);
  return {};
}

Result<std::string> File::ReadAll() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysError("read", name_, errno);
  // Room for one byte more than the file holds, so that the read that finds its end needs no
  // growing (a copy of all read so far); a large file's buffer comes from the block pool.
  const size_t size = st.st_size > 0 ? size_t(st.st_size) : 0;
  std::string out = Blocks().Take(size + 1);
  out.resize(size + 1);
  size_t got = 0;
  for (;;) {
    // True when the file grew after fstat or reported size 0 while holding data: a buffer of 1
    // grows to 4097, then to 10241. Growing by half keeps the number of copies small.
    if (got == out.size()) out.resize(out.size() + 4096 + out.size() / 2);
    ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, int64_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("read", name_, errno);
    }
    if (r == 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

Error File::Write(std::string_view data) const {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    data.remove_prefix(size_t(r));
  }
  return Error();
}

Error File::Write(std::string_view a, std::string_view b) const {
  while (!a.empty()) {
    iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    ssize_t r = ::writev(fd_, v, 2);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    // A short write may end in either part. With 10 bytes in a and 4 in b, a result of 6 leaves 4
    // of a and all of b; a result of 12 uses up a and leaves 2 of b for the final Write.
    const size_t n = std::min(size_t(r), a.size());
    a.remove_prefix(n);
    b.remove_prefix(size_t(r) - n);
  }
  return Write(b);
}

namespace {

// pwritev2's flag for writes whose pages the kernel drops once they are written back; older
// headers lack it, and older kernels refuse it (EOPNOTSUPP, EINVAL).
constexpr int kDropBehind = 0x80;  // RWF_DONTCACHE
// Shared by every File in the process, so one refusal ends the attempts for all of them. Relaxed
// order is enough: a thread that still sees the old value just makes one more refused call.
std::atomic<bool> dropBehindRefused{false};

}  // namespace

Error File::WriteDropBehind(std::string_view a, std::string_view b) const {
  while (!a.empty() && !dropBehindRefused.load(std::memory_order_relaxed)) {
    iovec v[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    // Offset -1 makes pwritev2 write at the current position and advance it, as writev does, so
    // the fallback below can carry on where this stopped.
    const ssize_t r = ::pwritev2(fd_, v, 2, -1, kDropBehind);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
      // a and b still hold exactly what is left, so Write below finishes them and reports an error
      // that was not about the flag.
      dropBehindRefused.store(true, std::memory_order_relaxed);
      break;
    }
    if (r < 0) return SysError("write", name_, errno);
    const size_t n = std::min(size_t(r), a.size());
    a.remove_prefix(n);
    b.remove_prefix(size_t(r) - n);
  }
  return Write(a, b);
}

Error File::WriteAt(int64_t off, std::string_view data) const {
  while (!data.empty()) {
    ssize_t r = ::pwrite(fd_, data.data(), data.size(), off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    data.remove_prefix(size_t(r));
    off += r;
  }
  return Error();
}

Error File::Truncate(int64_t size) const {
  return ::ftruncate(fd_, size) == 0 ? Error() : SysError("truncate", name_, errno);
}

Result<FileInfo> File::Info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return SysError("examine", name_, errno);
  return infoOf(st);
}

// ---- Dir

Dir::Dir(Dir&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), sync_(std::move(o.sync_)) {}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    sync_ = std::move(o.sync_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Dir> Dir::Open(const std::string& path) {
  // The host path may pass through links (a home folder on another volume, say); only the
  // names beneath the handle are confined.
  int fd = ::open(path.c_str(), kWalkFlags & ~O_NOFOLLOW);
  if (fd < 0) return SysError("open", path, errno);
  return Dir(fd, path, nullptr);
}

Result<Dir> Dir::Make(const std::string& path) {
  // Each prefix that ends before a slash or at the end is created in turn; the second check skips
  // the root and doubled slashes, so "/x//y" makes "/x" and then "/x//y". EEXIST is accepted
  // without asking what exists: a plain file in the way makes the next mkdir or the final Open
  // fail.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return SysError("make directory", prefix, errno);
  }
  return Open(path);
}

Result<Dir> Dir::OpenDir(std::string_view name) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "open", name)) return err;
  int fd = ::openat(p.fd(), p.leaf(), kWalkFlags);
  if (fd < 0) return SysError("open", name, errno);
  // The sync function is copied, so a later SetSync on this handle does not reach the new one.
  return Dir(fd, path_ + "/" + std::string(name), sync_);
}

Result<File> Dir::Open(std::string_view name, int flags, mode_t mode) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "open", name)) return err;
  int fd = ::openat(p.fd(), p.leaf(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysError("open", name, errno);
  return File(fd, std::string(name));
}

Result<File> Dir::Create(std::string_view name) const {
  return Open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

Result<std::string> Dir::ReadFile(std::string_view name) const {
  auto f = Open(name, O_RDONLY);
  if (!f.ok()) return f.err;
  return f.value.ReadAll();
}

Result<std::string> Dir::ReadAt(std::string_view name, int64_t off, size_t n) const {
  auto f = Open(name, O_RDONLY);
  if (!f.ok()) return f.err;
  return f.value.ReadAt(off, n);
}

Error Dir::WriteFile(std::string_view name, std::string_view data) const {
  auto f = Create(name);
  if (!f.ok()) return f.err;
  if (Error err = f.value.Write(data)) return err;
  // Closing by hand reports an error that the destructor would swallow. A failed write leaves the
  // partly written file in place.
  return f.value.Close();
}

Error Dir::Rename(std::string_view from, std::string_view to) const {
  Parent pf, pt;
  if (Error err = pf.Resolve(fd_, "rename", from)) return err;
  if (Error err = pt.Resolve(fd_, "rename", to)) return err;
  if (::renameat(pf.fd(), pf.leaf(), pt.fd(), pt.leaf()) != 0)
    return SysError("rename", std::string(from) + " to " + std::string(to), errno);
  return Error();
}

Error Dir::Remove(std::string_view name) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "remove", name)) return err;
  if (::unlinkat(p.fd(), p.leaf(), 0) == 0) return Error();
  int e = errno;
  // Linux answers EISDIR for a directory, other systems EPERM.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(p.fd(), p.leaf(), AT_REMOVEDIR) == 0) return Error();
    // EPERM may also mean that a file could not be unlinked. Then the second try answers ENOTDIR
    // and the first errno is kept; for a real directory the second one, such as ENOTEMPTY, says
    // more.
    if (errno != ENOTDIR) e = errno;
  }
  return SysError("remove", name, e);
}

Error Dir::RemoveAll(std::string_view name) const {
  Parent p;
  // ENOENT here means that a parent is missing, so there is nothing to remove.
  if (Error err = p.Resolve(fd_, "remove", name)) return Errno(err) == ENOENT ? Error() : err;
  return removeAllAt(p.fd(), p.leaf(), name);
}

Result<FileInfo> Dir::Examine(std::string_view name) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "examine", name)) return err;
  struct stat st;
  if (::fstatat(p.fd(), p.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("examine", name, errno);
  return infoOf(st);
}

Error Dir::SetTimes(std::string_view name, int64_t atime, int64_t mtime) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "set times of", name)) return err;
  struct timespec ts[2] = {tsOf(atime), tsOf(mtime)};
  if (::utimensat(p.fd(), p.leaf(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("set times of", name, errno);
  return Error();
}

Result<std::vector<std::string>> Dir::List(std::string_view name) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "list", name)) return err;
  int fd = ::openat(p.fd(), p.leaf(), kListFlags);
  if (fd < 0) return SysError("list", name, errno);
  return listFd(fd, name);
}

Result<std::vector<std::string>> Dir::List() const {
  // fd_ may be an O_PATH handle, which cannot be read, so "." is opened afresh; that also gives
  // listFd a descriptor it may close.
  int fd = ::openat(fd_, ".", kListFlags);
  if (fd < 0) return SysError("list", path_, errno);
  return listFd(fd, path_);
}

Error Dir::MakeDir(std::string_view name) const {
  Parent p;
  if (Error err = p.Resolve(fd_, "make directory", name)) return err;
  if (::mkdirat(p.fd(), p.leaf(), 0700) != 0) return SysError("make directory", name, errno);
  return Error();
}

Error Dir::MakeDirs(std::string_view name) const {
  if (!BeneathName(name)) return SysError("make directory", name, EINVAL);
  // cur is borrowed while it is fd_ and owned once own is set, so each break leads to the one
  // close at the end. Directories made before a failure stay.
  int cur = fd_;
  bool own = false;
  size_t start = 0;
  Error err;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string elem(
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start));
    // EEXIST says only that the name is taken. For an inner element the openat below refuses a
    // file or a link; the last element is not opened, so it is examined instead.
    if (::mkdirat(cur, elem.c_str(), 0700) != 0 && errno != EEXIST) {
      err = SysError("make directory", name, errno);
      break;
    }
    if (slash == std::string_view::npos) {
      // The last element must be a directory, not a file or a link of that name.
      struct stat st;
      if (::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = SysError("make directory", name, errno);
      else if (!S_ISDIR(st.st_mode))
        err = SysError("make directory", name, ENOTDIR);
      break;
    }
    int next = ::openat(cur, elem.c_str(), kWalkFlags);
    if (next < 0) {
      err = SysError("make directory", name, errno);
      break;
    }
    if (own) ::close(cur);
    cur = next;
    own = true;
    start = slash + 1;
  }
  if (own) ::close(cur);
  return err;
}

Error Dir::syncFd(int fd, std::string_view name) const {
  std::string shown = name.empty() ? path_ : path_ + "/" + std::string(name);
  if (sync_) return sync_(fd, shown);
#ifdef F_FULLFSYNC
  // fsync alone leaves the data in the drive's cache on this platform.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Error();
#endif
  if (::fsync(fd) != 0) return SysError("sync", shown, errno);
  return Error();
}

// f should come from this handle: its name is joined to path_, so a File of another Dir would be
// reported under the wrong folder.
Error Dir::Sync(const File& f) const { return syncFd(f.fd(), f.name()); }

Error Dir::SyncFile(std::string_view name) const {
  auto f = Open(name, O_RDONLY);
  if (!f.ok()) return f.err;
  if (Error err = Sync(f.value)) return err;
  return f.value.Close();
}

Error Dir::SyncDir(std::string_view name) const {
  auto f = Open(name, O_RDONLY | O_DIRECTORY);
  if (!f.ok()) return f.err;
  if (Error err = Sync(f.value)) return err;
  return f.value.Close();
}

Error Dir::SyncDir() const {
  int fd = ::openat(fd_, ".", kListFlags);
  if (fd < 0) return SysError("open", path_, errno);
  // Owns fd so that it is closed on both returns. The empty name passed to syncFd stands for the
  // directory itself.
  File f(fd, "");
  if (Error err = syncFd(fd, "")) return err;
  return f.Close();
}

Result<DiskInfo> Dir::Disk() const {
  struct statvfs sv;
  if (::fstatvfs(fd_, &sv) != 0) return SysError("query the disk of", path_, errno);
  DiskInfo d;
  // statvfs counts blocks in units of f_frsize, not f_bsize. f_bavail leaves out blocks reserved
  // for privileged users, so total minus free can exceed what files occupy.
  d.total = int64_t(sv.f_blocks) * int64_t(sv.f_frsize);
  d.free = int64_t(sv.f_bavail) * int64_t(sv.f_frsize);
  return d;
}

}  // namespace util
