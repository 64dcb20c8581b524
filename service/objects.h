// The object store of the service: each object is named by its drive and key, written once and
// never overwritten. Two stores sit behind one interface: DIR/objects on the local disk
// (FileObjects, the default) and an S3-compatible bucket (S3Objects, service/s3.h).
//
// Only keys of the forms "blk/N/N" and "seg/N/N" (proto::ParseKey) name objects, and a name in
// a store is made from the parsed numbers, never from the text that came in, so no request can
// reach anything outside the store. A second store of an existing key changes nothing and
// reports that the key exists. Every store is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/err.h"
#include "util/log.h"

namespace service {

struct Settings;

// An open object: its size and reads of parts of it.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual int64_t Size() const = 0;
  // Reads up to n bytes at off into out; an empty out before the end is a failure.
  virtual util::Error ReadAt(int64_t off, size_t n, std::string& out) = 0;
};

class Objects {
 public:
  virtual ~Objects() = default;
  virtual util::Error Init() = 0;  // makes the store ready (directories, a probe of the bucket)

  // True when key is a block or segment key.
  static bool ValidKey(std::string_view key);
  // The name of an object inside a store: "DRIVE/blk/M/N" or "DRIVE/seg/M/N"; false for a key
  // that names no object.
  static bool Name(int64_t drive, std::string_view key, std::string& out);

  // Stores data under key; `existed` is set (and nothing changed) when the key was present.
  virtual util::Error Put(int64_t drive, std::string_view key, std::string_view data,
                          bool& existed) = 0;
  // Opens an object for reading; the value is null when it is absent.
  virtual util::Result<std::unique_ptr<ObjectReader>> Open(int64_t drive,
                                                           std::string_view key) const = 0;
  // The object's size, -1 when absent.
  virtual util::Error Size(int64_t drive, std::string_view key, int64_t& size) const = 0;
  // Reads a whole object; found is false when absent.
  virtual util::Error Read(int64_t drive, std::string_view key, std::string& out,
                           bool& found) const = 0;
  // Removes an object; false when it was not there or could not be removed.
  virtual bool Remove(int64_t drive, std::string_view key) = 0;

  // Calls fn with the key, modification time (Unix nanoseconds) and size of every object of a
  // drive.
  using EachFn = std::function<void(const std::string& key, int64_t mtime, int64_t size)>;
  virtual util::Error Each(int64_t drive, const EachFn& fn) const = 0;
  // Removes what writes cut short left behind before the given time.
  virtual void CleanTemp(int64_t /*before*/) {}

  // Whether mounts may move content straight to and from the store through Presign's URLs.
  virtual bool Presigns() const { return false; }
  // A URL through which method ("GET" or "PUT") reaches the object until expires (Unix
  // seconds); a PUT through it must send "If-None-Match: *".
  virtual std::string Presign(const char* /*method*/, int64_t /*drive*/, std::string_view /*key*/,
                              int64_t /*nowSec*/, int64_t /*expires*/) const {
    return "";
  }
};

class ObjectDB;

// Objects beneath a directory DIR. Those of at most smallMax bytes (segments, small blocks) are
// rows of the database DIR/small.db (service/objects_db.h), stored with one sync; larger ones
// are files, written to DIR/tmp, synced and linked into place. A key is looked for in both
// places, so a directory of files only (written before the database) is read as it is; a Put
// looks in both before it writes, and written once holds across the two.
class FileObjects : public Objects {
 public:
  // Up to about this size a row costs less than a file; above it, writing the bytes twice (the
  // log, then the database) costs more than the file's syncs spare (bench/service_bench.cc).
  static constexpr int64_t kSmallMax = int64_t{128} << 10;
  explicit FileObjects(std::string root, int64_t smallMax = kSmallMax);
  ~FileObjects() override;
  util::Error Init() override;
  util::Error Put(int64_t drive, std::string_view key, std::string_view data,
                  bool& existed) override;
  util::Result<std::unique_ptr<ObjectReader>> Open(int64_t drive,
                                                   std::string_view key) const override;
  util::Error Size(int64_t drive, std::string_view key, int64_t& size) const override;
  util::Error Read(int64_t drive, std::string_view key, std::string& out,
                   bool& found) const override;
  bool Remove(int64_t drive, std::string_view key) override;
  util::Error Each(int64_t drive, const EachFn& fn) const override;
  void CleanTemp(int64_t before) override;

 private:
  // The object's file and its name in the database ("seg/M/N"); false for no object key.
  bool names(int64_t drive, std::string_view key, std::string& file, std::string& row) const;
  util::Error putFile(int64_t drive, const std::string& p, const std::string& row,
                      std::string_view data, bool& existed);
  const std::string root_;
  const int64_t smallMax_;
  std::unique_ptr<ObjectDB> db_;
};

// The store the settings name, initialised: files beneath DIR/objects, or the bucket of
// "s3://BUCKET" (service/s3.h).
util::Result<std::unique_ptr<Objects>> OpenObjects(const Settings& s, const util::Logger& log);

}  // namespace service
