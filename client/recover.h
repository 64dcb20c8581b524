// Setting aside a log that cannot be sent, with the blocks it needs, and the names a set-aside
// leaves beneath the cache directory.
//
// A log is set aside when the mount cannot send it: at start, when the service did not give the
// mount the number its previous journal was made under (or gave another drive), and when another
// mount turned out to hold this mount's number. The journal "log/journal" is moved to
// "log/journal.unsent-<tag>", and the blocks its unsent entries name and that are nowhere else
// go into the directory "log/journal.unsent-<tag>.blocks" beside it: staged cache files are moved
// there in the cache's file form (content followed by its CRC-32C), blocks held only in memory
// are written there as "<name>.mem" holding the bare content. Nothing of a set-aside is ever
// removed by the mount; a person decides what to do with it.
//
// setAside and setAsideSynced touch only files, beneath a handle rooted at the cache directory;
// the caller decides the locks (the mount-number change holds the mount's `mu`). They may run
// on any thread. The content of memory blocks belongs to the caller and is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/journal.h"
#include "util/dir.h"
#include "util/err.h"
#include "util/log.h"

namespace client {

// Blocks held only in memory, by object key.
using memBlocks = std::map<std::string, std::shared_ptr<std::string>>;

// The set-aside operation as the mount holds it (FS::aside): cache directory, drive ID, tag,
// keys of staged blocks, memory blocks, reason.
using asideFunc = std::function<util::Error(
    const std::string& dir, int64_t drive, const std::string& tag,
    const std::unordered_set<std::string>& staged, const memBlocks& mem, const std::string& why)>;

// The name a set-aside gives the journal, beneath the cache directory: "log/journal.unsent-<tag>".
std::string asideName(std::string_view tag);
// The directory of its blocks: the set-aside name followed by ".blocks".
std::string asideBlocks(std::string_view tag);

// The tag of a journal set aside at start: "c<client>-b<batch>-<flushed>".
std::string startTag(const recovered& r);
// The block keys that the live entries of a journal name and that it does not record as stored:
// blocks that are only in this machine's staging area, or in no store yet.
std::unordered_set<std::string> unsentKeys(const recovered& r);

// Moves "log/journal" of the cache directory dir aside under tag, with the staged blocks of
// drive (moved from "objects/d<drive>") and the memory blocks written beside it, everything
// synced, then logs where it is kept and how many of the blocks it got. A journal that is
// already gone is success (only "log" is synced when an earlier attempt moved it). Staged files
// that are gone from the cache and not beside the journal either are passed over.
util::Error setAsideSynced(const std::string& dir, int64_t drive, const std::string& tag,
                           const std::unordered_set<std::string>& staged, const memBlocks& mem,
                           const std::string& why, const util::SyncFn& sync,
                           const util::Logger& log);
// The same with the platform's file sync.
util::Error setAside(const std::string& dir, int64_t drive, const std::string& tag,
                     const std::unordered_set<std::string>& staged, const memBlocks& mem,
                     const std::string& why, const util::Logger& log);

}  // namespace client
