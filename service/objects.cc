#include "service/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proto/segment.h"
#include "service/files.h"
#include "service/objects_db.h"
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

FileObjects::FileObjects(std::string root, int64_t smallMax)
    : root_(std::move(root)),
      smallMax_(smallMax),
      db_(std::make_unique<ObjectDB>(root_ + "/small.db")) {}

FileObjects::~FileObjects() = default;

util::Error FileObjects::Init() {
  if (auto e = MakeDirs(root_ + "/tmp"); !e.ok()) return util::Error::Prefix("the object store", e);
  if (auto e = db_->Create(); !e.ok()) return util::Error::Prefix("the object store", e);
  return {};
}

bool FileObjects::names(int64_t drive, std::string_view key, std::string& file,
                        std::string& row) const {
  if (!Name(drive, key, file)) return false;
  row = file.substr(file.find('/') + 1);
  file = root_ + "/" + file;
  return true;
}

util::Error FileObjects::Put(int64_t drive, std::string_view key, std::string_view data,
                             bool& existed) {
  existed = false;
  std::string p, row;
  if (!names(drive, key, p, row)) return util::Error::New("not an object key");
  if (static_cast<int64_t>(data.size()) <= smallMax_) {
    return db_->Put(
        drive, row, data,
        [&] {
          struct stat st;
          return stat(p.c_str(), &st) == 0;
        },
        existed);
  }
  return putFile(drive, p, row, data, existed);
}

util::Error FileObjects::putFile(int64_t drive, const std::string& p, const std::string& row,
                                 std::string_view data, bool& existed) {
  int64_t size = -1;
  if (auto e = db_->Size(drive, row, size); !e.ok()) return e;
  struct stat st;
  if (size >= 0 || stat(p.c_str(), &st) == 0) {
    existed = true;
    return {};
  }
  if (auto e = MakeDirs(p.substr(0, p.find_last_of('/'))); !e.ok()) return e;
  std::string tmp = root_ + "/tmp/" + RandomHex(12);
  if (auto e = WriteDurably(tmp, p, data, 0600, true, existed); !e.ok() || existed) return e;
  // A row of the same key may have been committed since the look above (by another process,
  // or with bytes of another size): the row, committed first, is the object.
  bool held = false;
  if (auto e = db_->HoldsLocked(drive, row, held); !e.ok()) return e;
  if (held) {
    unlink(p.c_str());
    SyncDir(p.substr(0, p.find_last_of('/'))).Ignore();  // the row is what readers find first
    existed = true;
  }
  return {};
}

util::Result<std::unique_ptr<ObjectReader>> FileObjects::Open(int64_t drive,
                                                              std::string_view key) const {
  std::string p, row;
  if (!names(drive, key, p, row)) return std::unique_ptr<ObjectReader>();
  auto r = db_->Open(drive, row);
  if (!r.ok() || r.value) return r;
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
  std::string p, row;
  struct stat st;
  if (!names(drive, key, p, row)) return {};
  if (auto e = db_->Size(drive, row, size); !e.ok() || size >= 0) return e;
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
  std::string p, row;
  if (!names(drive, key, p, row)) return {};
  if (auto e = db_->Read(drive, row, out, found); !e.ok() || found) return e;
  return ReadFile(p, out, found);
}

bool FileObjects::Remove(int64_t drive, std::string_view key) {
  std::string p, row;
  if (!names(drive, key, p, row)) return false;
  bool removed = false;
  db_->Remove(drive, row, removed).Ignore();  // an error leaves the row for the next sweep
  if (unlink(p.c_str()) == 0) {
    SyncDir(p.substr(0, p.find_last_of('/'))).Ignore();  // the removal stands either way
    removed = true;
  }
  return removed;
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
  return db_->Each(drive, fn);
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
