// File access beneath a directory handle.
//
// Every file of a mount lives beneath its cache folder and is reached through a Dir rooted at
// a directory. Names given to a Dir are relative paths of one or more elements separated by
// "/"; a name that is absolute, has an empty element or a ".." element is refused with EINVAL,
// and no symbolic link is followed on the way (each element is opened relative to the one
// before it, refusing links), so nothing can lead out of the root. Operations on the last
// element do not follow a link there either: examining, removing and setting times act on the
// link itself, and opening one fails.
//
// Failures are util::Error values whose chain holds a SysErr with the errno of the failing
// system call ("open blk_7_41: No such file or directory"); Errno pulls it out so that callers
// can tell ENOENT or ENOSPC from the rest.
//
// Syncs go through the handle's sync function (SetSync), which a test may replace to record the
// order of syncs or to fail them; sub-handles opened from a Dir inherit it. Without one, a file
// is made durable with the platform's strongest file sync.
//
// A Dir is move-only. Its const methods may be called from any number of threads at once;
// SetSync must not race with them. Files, bytes and names it returns belong to the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/err.h"

namespace util {

// The errno of a failed system call, as a link of an error chain.
struct SysErr : ErrNode {
  SysErr(std::string t, int e) : ErrNode(std::move(t)), err(e) {}
  int err;
};

// "op name: strerror(err)", carrying err.
Error SysError(std::string_view op, std::string_view name, int err);
// The errno of the first SysErr in e's chain, 0 when there is none.
int Errno(const Error& e);

// Makes the open file fd durable. name is the file's path as the handle names it (the handle's
// path, "/", the relative name; the handle's own path for the directory itself).
using SyncFn = std::function<Error(int fd, const std::string& name)>;

// What examining a name tells (the name itself, never a link's target).
struct FileInfo {
  uint32_t mode = 0;  // type and permission bits as in st_mode
  int64_t size = 0;   // bytes
  int64_t atime = 0;  // ns since 1970-01-01 UTC
  int64_t mtime = 0;  // ns since 1970-01-01 UTC
  bool IsReg() const;
  bool IsDir() const;
  bool IsLink() const;
};

// Sizes of the file system that holds a directory.
struct DiskInfo {
  int64_t total = 0;  // total blocks x block size
  int64_t free = 0;   // blocks available to unprivileged users x block size
};

// An open file. Closes itself when destroyed (Close reports the error of closing).
class File {
 public:
  File() = default;
  explicit File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Exactly n bytes at off; a file that ends before off + n fails with EIO ("short read").
  Result<std::string> ReadAt(int64_t off, size_t n) const;
  // The same into dst, which has room for n bytes.
  Error ReadInto(int64_t off, char* dst, size_t n) const;
  // ReadInto for a file that nothing shortens while it is open (a file written under a
  // temporary name and renamed into place, never written again): the bytes are copied from a
  // mapping of the pages that hold them, which for a file in the page cache costs a fraction
  // of a read's copy. The length is looked at first, so a file that ends early fails as
  // ReadInto does; one shortened by another process during the copy faults the process.
  // Where the file cannot be mapped it is read.
  Error ReadMapped(int64_t off, char* dst, size_t n) const;
  // From the start to the end, whatever the length.
  Result<std::string> ReadAll() const;
  // All of data at the current position (appending when opened with O_APPEND).
  Error Write(std::string_view data) const;
  // a and then b the same way, in one system call where the system takes them at once.
  Error Write(std::string_view a, std::string_view b) const;
  // The same, with the pages it fills let go by the kernel once they are written back
  // (RWF_DONTCACHE), so that bytes written once and seldom read soon reuse the same few pages
  // instead of taking (and clearing) fresh ones. Where the kernel cannot, it is Write.
  // Durability is as for Write: a sync makes the file durable.
  Error WriteDropBehind(std::string_view a, std::string_view b) const;
  Error WriteAt(int64_t off, std::string_view data) const;
  Error Truncate(int64_t size) const;
  Result<FileInfo> Info() const;
  // Another handle of the same open file (its own descriptor, the same name), so that a file
  // can be synced while its owner goes on writing or closes its own handle.
  Result<File> Dup() const;
  Error Close();

 private:
  int fd_ = -1;
  std::string name_;  // relative to the Dir that opened it, for messages and sync hooks
};

class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // A handle on an existing directory given by a host path (absolute or relative to the
  // working directory; this path is trusted, unlike the names given to the handle).
  static Result<Dir> Open(const std::string& path);
  // Creates the directory of a host path with its parents (mode 0700, existing ones are fine)
  // and opens it.
  static Result<Dir> Make(const std::string& path);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void SetSync(SyncFn fn) { sync_ = std::move(fn); }
  const SyncFn& sync() const { return sync_; }

  // A handle on the directory name beneath this one; it inherits the sync function.
  Result<Dir> OpenDir(std::string_view name) const;

  // Opens name with open(2) flags (O_CLOEXEC and O_NOFOLLOW are added); mode applies when
  // O_CREAT creates it.
  Result<File> Open(std::string_view name, int flags, mode_t mode = 0600) const;
  // Creates or truncates name for writing, mode 0600.
  Result<File> Create(std::string_view name) const;
  // The whole file, or exactly n bytes at off.
  Result<std::string> ReadFile(std::string_view name) const;
  Result<std::string> ReadAt(std::string_view name, int64_t off, size_t n) const;
  // Creates or truncates name and writes data into it (no sync).
  Error WriteFile(std::string_view name, std::string_view data) const;

  // Renames within the root, replacing a file of the new name.
  Error Rename(std::string_view from, std::string_view to) const;
  // Removes a file, a link or an empty directory.
  Error Remove(std::string_view name) const;
  // Removes name and everything beneath it without following links; an absent name is fine.
  Error RemoveAll(std::string_view name) const;
  // Examines name itself (a link is not followed).
  Result<FileInfo> Examine(std::string_view name) const;
  // Sets access and modification times (ns since 1970) of name itself.
  Error SetTimes(std::string_view name, int64_t atime, int64_t mtime) const;
  // Entry names of the directory name ("." and ".." left out), or of the root.
  Result<std::vector<std::string>> List(std::string_view name) const;
  Result<std::vector<std::string>> List() const;
  // Creates directory name, mode 0700; it fails with EEXIST when name exists.
  Error MakeDir(std::string_view name) const;
  // Creates directory name and its missing parents, mode 0700; existing directories are fine.
  Error MakeDirs(std::string_view name) const;

  // Makes an open file durable through the sync function.
  Error Sync(const File& f) const;
  // Opens name for reading, makes it durable, closes it.
  Error SyncFile(std::string_view name) const;
  // Makes the entries of directory name durable, or those of the root.
  Error SyncDir(std::string_view name) const;
  Error SyncDir() const;

  // Sizes of the file system holding the root.
  Result<DiskInfo> Disk() const;

 private:
  Dir(int fd, std::string path, SyncFn sync)
      : fd_(fd), path_(std::move(path)), sync_(std::move(sync)) {}
  Error syncFd(int fd, std::string_view name) const;

  int fd_ = -1;
  std::string path_;  // as opened, for messages and sync hooks
  SyncFn sync_;
};

// True when name is a relative path that stays beneath its root: not empty, not absolute, no
// empty element and no ".." element.
bool BeneathName(std::string_view name);

}  // namespace util
