// File helpers of the service: durable writes (temporary name, sync, link or rename into
// place, sync of the directory) and directory creation. Thread-safe; nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "util/err.h"

namespace service {

// Creates dir and its missing parents with mode 0700, syncing each parent that gained one.
util::Error MakeDirs(const std::string& dir);
// Syncs a directory, so that names created or removed in it survive a crash.
util::Error SyncDir(const std::string& dir);

// Writes data to path durably with the given mode. The bytes go to tmp first (a unique name on
// the same file system), are synced, and then appear under path at once. With noReplace an
// existing path is left alone and `existed` is set; without, it is replaced.
util::Error WriteDurably(const std::string& tmp, const std::string& path, std::string_view data,
                         int mode, bool noReplace, bool& existed);

// Reads a whole file; ENOENT reads as not found (found = false, no error).
util::Error ReadFile(const std::string& path, std::string& out, bool& found);

}  // namespace service
