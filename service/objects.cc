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

// An open object file; pread needs no lock, so one reader serves any thread.
class fileReader : public ObjectReader {
 public:
  fileReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~fileReader() override { close(fd_); }
  int64_t Size() const override { return size_; }
  util::Error ReadAt(int64_t off, size_t n, std::string& out) override {
    out.resize(n);
    ssize_t got = pread(fd_, out.data(), n, off);
    if (got < 0) return util::Error::New(std::string("read an object: ") + strerror(errno));
    out.resize(static_cast<size_t>(got));
    return {};
  }

 private:
  int fd_;
  int64_t size_;
};

}  // namespace

bool Objects::ValidKey(std::string_view key) {
  proto::ParsedKey k;
  return proto::ParseKey(key, k);
}

bool Objects::Name(int64_t drive, std::string_view key, std::string& out) {
  proto::ParsedKey k;
  if (drive <= 0 || !proto::ParseKey(key, k)) return false;
  out = std::to_string(drive) + (k.seg ? "/seg/" : "/blk/") + std::to_string(k.mount) + "/" +
        std::to_string(k.n);
  return true;
}

util::Error FileObjects::Init() {
  if (auto e = MakeDirs(root_ + "/tmp"); !e.ok()) return util::Error::Prefix("the object store", e);
  return {};
}

bool FileObjects::path(int64_t drive, std::string_view key, std::string& out) const {
  if (!Name(drive, key, out)) return false;
  out = root_ + "/" + out;
  return true;
}

util::Error FileObjects::Put(int64_t drive, std::string_view key, std::string_view data,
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

util::Result<std::unique_ptr<ObjectReader>> FileObjects::Open(int64_t drive,
                                                              std::string_view key) const {
  std::string p;
  if (!path(drive, key, p)) return std::unique_ptr<ObjectReader>();
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<ObjectReader>();
    return util::Error::New(std::string("open an object: ") + strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return util::Error::New(std::string("open an object: ") + strerror(errno));
  }
  return std::unique_ptr<ObjectReader>(std::make_unique<fileReader>(fd, st.st_size));
}

util::Error FileObjects::Size(int64_t drive, std::string_view key, int64_t& size) const {
  size = -1;
  std::string p;
  struct stat st;
  if (!path(drive, key, p)) return {};
  if (stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::Error::New(std::string("look at an object: ") + strerror(errno));
  }
  size = st.st_size;
  return {};
}

util::Error FileObjects::Read(int64_t drive, std::string_view key, std::string& out,
                              bool& found) const {
  found = false;
  std::string p;
  if (!path(drive, key, p)) return {};
  return ReadFile(p, out, found);
}

bool FileObjects::Remove(int64_t drive, std::string_view key) {
  std::string p;
  if (!path(drive, key, p) || unlink(p.c_str()) != 0) return false;
  SyncDir(p.substr(0, p.find_last_of('/'))).Ignore();  // the removal stands either way
  return true;
}

util::Error FileObjects::Each(int64_t drive, const EachFn& fn) const {
  std::string base = root_ + "/" + std::to_string(drive);
  for (const char* kind : {"blk", "seg"}) {
    std::string kdir = base + "/" + kind;
    eachName(kdir, [&](const std::string& mount) {
      std::string mdir = kdir + "/" + mount;
      eachName(mdir, [&](const std::string& n) {
        std::string key = std::string(kind) + "/" + mount + "/" + n;
        struct stat st;
        if (!ValidKey(key) || stat((mdir + "/" + n).c_str(), &st) != 0) return;
        fn(key, mtimeNs(st), static_cast<int64_t>(st.st_size));
      });
    });
  }
  return {};
}

void FileObjects::CleanTemp(int64_t before) {
  std::string dir = root_ + "/tmp";
  eachName(dir, [&](const std::string& n) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && mtimeNs(st) < before) unlink(p.c_str());
  });
}

}  // namespace service
