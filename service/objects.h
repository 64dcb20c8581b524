// The object store of the service: each object is a file beneath DIR/objects, named by its
// drive and key, written once and never overwritten.
//
// Only keys of the forms "blk/N/N" and "seg/N/N" (proto::ParseKey) name objects, and a path is
// made from the parsed numbers, never from the text that came in, so no request can reach a
// file outside the store. Objects are written to DIR/objects/tmp, synced and linked into place;
// a second store of an existing key changes nothing and reports that the key exists.
// Thread-safe: every operation is one or a few system calls on names that never change
// content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/err.h"

namespace service {

class Objects {
 public:
  explicit Objects(std::string root) : root_(std::move(root)) {}
  util::Error Init();  // creates the store's directories

  // True when key is a block or segment key.
  static bool ValidKey(std::string_view key);

  // Stores data under key; `existed` is set (and nothing changed) when the key was present.
  util::Error Put(int64_t drive, std::string_view key, std::string_view data, bool& existed);
  // Opens an object for reading; gives -1 when absent (or the key is not valid).
  int Open(int64_t drive, std::string_view key, int64_t& size) const;
  // The object's size; false when absent.
  bool Size(int64_t drive, std::string_view key, int64_t& size) const;
  // Reads a whole object; found is false when absent.
  util::Error Read(int64_t drive, std::string_view key, std::string& out, bool& found) const;
  bool Remove(int64_t drive, std::string_view key);

  // Calls fn with the key and modification time (Unix nanoseconds) of every object of a drive.
  void Each(int64_t drive, const std::function<void(const std::string&, int64_t)>& fn) const;
  // Removes temporary files older than the given time (left by writes cut short).
  void CleanTemp(int64_t before);

 private:
  bool path(int64_t drive, std::string_view key, std::string& out) const;
  std::string root_;
};

}  // namespace service
