#include "service/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proto/segment.h"
#include "service/files.h"
#include "service/store.h"

namespace service {

namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Names of a directory (without "." and "..").
template <class F>
void eachName(const std::string& dir, F fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    fn(n);
  }
  closedir(d);
}

}  // namespace

util::Error Objects::Init() {
  if (auto e = MakeDirs(root_ + "/tmp"); !e.ok()) return util::Error::Prefix("the object store", e);
  return {};
}

bool Objects::ValidKey(std::string_view key) {
  proto::ParsedKey k;
  return proto::ParseKey(key, k);
}

bool Objects::path(int64_t drive, std::string_view key, std::string& out) const {
  proto::ParsedKey k;
  if (drive <= 0 || !proto::ParseKey(key, k)) return false;
  out = root_ + "/" + std::to_string(drive) + (k.seg ? "/seg/" : "/blk/") +
        std::to_string(k.mount) + "/" + std::to_string(k.n);
  return true;
}

util::Error Objects::Put(int64_t drive, std::string_view key, std::string_view data,
                         bool& existed) {
  existed = false;
  std::string p;
  if (!path(drive, key, p)) return util::Error::New("not an object key");
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    existed = true;
    return {};
  }
  if (auto e = MakeDirs(p.substr(0, p.find_last_of('/'))); !e.ok()) return e;
  std::string tmp = root_ + "/tmp/" + RandomHex(12);
  return WriteDurably(tmp, p, data, 0600, true, existed);
}

int Objects::Open(int64_t drive, std::string_view key, int64_t& size) const {
  std::string p;
  if (!path(drive, key, p)) return -1;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

bool Objects::Size(int64_t drive, std::string_view key, int64_t& size) const {
  std::string p;
  struct stat st;
  if (!path(drive, key, p) || stat(p.c_str(), &st) != 0) return false;
  size = st.st_size;
  return true;
}

util::Error Objects::Read(int64_t drive, std::string_view key, std::string& out,
                          bool& found) const {
  found = false;
  std::string p;
  if (!path(drive, key, p)) return {};
  return ReadFile(p, out, found);
}

bool Objects::Remove(int64_t drive, std::string_view key) {
  std::string p;
  if (!path(drive, key, p) || unlink(p.c_str()) != 0) return false;
  SyncDir(p.substr(0, p.find_last_of('/'))).Ignore();  // the removal stands either way
  return true;
}

void Objects::Each(int64_t drive,
                   const std::function<void(const std::string&, int64_t)>& fn) const {
  std::string base = root_ + "/" + std::to_string(drive);
  for (const char* kind : {"blk", "seg"}) {
    std::string kdir = base + "/" + kind;
    eachName(kdir, [&](const std::string& mount) {
      std::string mdir = kdir + "/" + mount;
      eachName(mdir, [&](const std::string& n) {
        std::string key = std::string(kind) + "/" + mount + "/" + n;
        struct stat st;
        if (!ValidKey(key) || stat((mdir + "/" + n).c_str(), &st) != 0) return;
        fn(key, mtimeNs(st));
      });
    });
  }
}

void Objects::CleanTemp(int64_t before) {
  std::string dir = root_ + "/tmp";
  eachName(dir, [&](const std::string& n) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && mtimeNs(st) < before) unlink(p.c_str());
  });
}

}  // namespace service
