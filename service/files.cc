#include "service/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service {

namespace {

util::Error sysErr(const std::string& what, int err) {
  return util::Error::New(what + ": " + strerror(err));
}

std::string parentOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return p.substr(0, s);
}

}  // namespace

util::Error SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysErr("open " + dir, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return sysErr("sync " + dir, err);
  return {};
}

util::Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Error::New(dir + ": not a directory");
  }
  std::string parent = parentOf(dir);
  if (parent != dir) {
    if (auto e = MakeDirs(parent); !e.ok()) return e;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir " + dir, errno);
  return SyncDir(parent);
}

util::Error WriteDurably(const std::string& tmp, const std::string& path, std::string_view data,
                         int mode, bool noReplace, bool& existed) {
  existed = false;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysErr("create " + tmp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return sysErr("write " + tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return sysErr("sync " + tmp, err);
  }
  close(fd);
  if (noReplace) {
    // link() never replaces an existing name, so two writers of one key cannot both win.
    int rc = link(tmp.c_str(), path.c_str());
    int err = errno;
    unlink(tmp.c_str());
    if (rc != 0) {
      if (err == EEXIST) {
        existed = true;
        return {};
      }
      return sysErr("link " + path, err);
    }
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return sysErr("rename " + path, err);
  }
  return SyncDir(parentOf(path));
}

util::Error ReadFile(const std::string& path, std::string& out, bool& found) {
  found = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return sysErr("open " + path, errno);
  }
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return sysErr("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  out = std::move(data);
  found = true;
  return {};
}

}  // namespace service
