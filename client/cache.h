// The object cache: copies of objects on the local disk, so that content read once is not
// fetched again, within a byte budget and without eating the disk's last free space; and the
// staging area for blocks this mount wrote that wait to be stored.
//
// Every object is one file in the drive's directory "objects/d<ID>" beneath the cache folder,
// named after its key with "/" replaced by "_" (blk/7/41 is blk_7_41), holding the object's
// bytes followed by their CRC-32C, least significant byte first. A file is written under
// "<name>.tmp<N>" and renamed into place. Files found at start are verified in full on their
// first read; later reads read only the range asked for. Least recently used files go first;
// the recency order is kept on disk in the files' modification times, refreshed at most once
// an hour per file. When the disk cannot take an object, up to 64 MiB of objects are kept in
// memory instead (first in, first out).
//
// Staged blocks are files of the same name and form that are held: they do not count against
// the budget, are never evicted, and are read back with full verification. syncStaged makes
// them and their directory entries durable, and the journal that names them may be synced
// only after it returned true.
//
// Who calls what. The mount creates the cache at start (newCache) and owns it for its life.
// put, read and has come from fetch and read-ahead tasks and readers; stage, stagedBlock and
// unstage from upload tasks and the recovery at start; syncStaged from the content sender's
// thread only; status from the status report. All of them may run concurrently, and none may
// be called with a lock held that the cache could wait for: the cache's `mu` is a leaf, taken
// with the mount's `mu` held at most, and no disk I/O but the removal of dropped files happens
// under it. Bytes returned belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/clock.h"
#include "util/dir.h"
#include "util/err.h"
#include "util/log.h"

namespace client {

// The file name of an object key: the key with every "/" replaced by "_".
std::string cacheName(std::string_view key);

// The cache's counters for the status report.
struct CacheStatus {
  int64_t Bytes = 0;   // cached files (reservations included) and objects kept in memory
  int64_t Max = 0;     // the budget of cached files
  int64_t Staged = 0;  // bytes of staged files
  int64_t Hits = 0;
  int64_t Misses = 0;
  // Why the last block offered for staging was refused; empty once one was taken again.
  std::string Refused;
};

// One file of the cache.
struct kept {
  std::string key;       // the file name (key with "/" replaced by "_")
  int64_t size = 0;      // file length, the 4 checksum bytes included
  int64_t stamp = 0;     // last use, ns since 1970 (the file's modification time at load)
  bool checked = false;  // written by this mount, or read and verified in full since start
  bool held = false;     // a staged block: never evicted
  uint64_t id = 0;       // tells this element from a later one of the same name
};

// What a cache takes from its surroundings; tests replace each.
struct cacheEnv {
  util::Clock* clock = &util::RealClock();
  const util::Logger* logger = &util::StdLogger();
  // Sizes of the disk holding the cache; absent: the file-system statistics of the directory.
  std::function<util::Result<util::DiskInfo>()> disk;
  // Makes an open file durable; absent: the platform's file sync.
  util::SyncFn syncFile;
};

class cache;

// Opens the cache in directory path ("objects" in the cache folder) for drive id, with budget
// cacheMax (0 or less: derived from the disk) and the keys of staged blocks that an earlier
// mount's journal still names (loaded as held). Files of other drives, and all files when id
// is 0, are removed. Fails when the directories cannot be made or opened.
util::Result<std::unique_ptr<cache>> newCache(const std::string& path, int64_t id, int64_t cacheMax,
                                              const std::unordered_set<std::string>& hold = {},
                                              cacheEnv env = {});

class cache {
 public:
  // In-memory fallback bound and warning interval.
  static constexpr int64_t kMemMax = 64 << 20;
  static constexpr util::Duration kWarnEvery = std::chrono::seconds(60);
  // A use refreshes an object's stamp (and its file's times) only when it is older than this.
  static constexpr util::Duration kRestamp = std::chrono::hours(1);

  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // Keeps a copy of object key (best effort: a failure is logged at most once a minute and the
  // object is kept in memory if it is at most 64 MiB). Does nothing when the key is present.
  void put(std::string_view key, std::string_view bytes);
  // n bytes at offset off of object key, or none. A copy that fails verification, or a range
  // outside the object, drops the file and logs it.
  std::optional<std::string> read(std::string_view key, int64_t off, int64_t n);
  // The same into dst, which has room for n bytes; false where read gives none.
  bool readInto(std::string_view key, int64_t off, int64_t n, char* dst);
  // Whether key is on disk or in memory.
  bool has(std::string_view key);
  CacheStatus status();

  // Writes a block that waits to be stored as a held file. False when the key is already
  // present, the disk is short of room after evicting every cached file, or writing failed:
  // the block then stays with the caller. sum, when given, is the bytes' CRC-32C, which the
  // caller already has.
  bool stage(std::string_view key, std::string_view bytes,
             std::optional<uint32_t> sum = std::nullopt);
  // Whether a held file of key exists.
  bool holds(std::string_view key);
  // The whole content of the file of key, verified ("it is not on the disk", "the file is %d
  // bytes, was %d", "its checksum does not fit"). A bad file is left in place.
  util::Result<std::string> stagedBlock(std::string_view key);
  // Ends the hold of key: keep turns it into an ordinary cached object (evicting while over
  // the budget), otherwise the file is removed. Nothing happens when key is not held.
  void unstage(std::string_view key, bool keep);
  // Makes every staged file and the directory entries naming them durable. False when a sync
  // failed; the files are tried again at the next call.
  bool syncStaged();

  const std::string dir;  // the drive's cache directory, for messages
  const int64_t max;      // byte budget of cached (not held) files
  const int64_t keep;     // free disk space cached copies leave; 0: no floor
  // Free disk space staging leaves, far below keep: a block refused staging stays in memory and
  // makes closes wait for the store, so staging must not stop on a disk that merely is full-ish.
  const int64_t stageKeep;
  // Counted by the fetch path without mu.
  std::atomic<int64_t> hits{0};
  std::atomic<int64_t> misses{0};

 private:
  friend util::Result<std::unique_ptr<cache>> newCache(const std::string&, int64_t, int64_t,
                                                       const std::unordered_set<std::string>&,
                                                       cacheEnv);
  using elem = std::list<kept>::iterator;

  cache(util::Dir root, std::string dir, int64_t max, int64_t keep, int64_t stageKeep,
        cacheEnv env);

  void load(const std::unordered_set<std::string>& hold);
  // Writes bytes and their checksum (sum, or computed) to name through temporary number n;
  // dropBehind: its pages are let go once written back (a block that waits to be stored is
  // written once and read again only when its upload cannot send it from memory).
  util::Error write(const std::string& name, std::string_view bytes, uint64_t n,
                    std::optional<uint32_t> sum = std::nullopt, bool dropBehind = false);
  // read and readInto: the bytes go to dst when given, else to *out.
  bool get(std::string_view key, int64_t off, int64_t n, char* dst,
           std::optional<std::string>* out);
  // The bytes; with dst, a verified file's bytes go there instead and none are returned.
  util::Result<std::string> readFile(const std::string& name, int64_t size, bool checked,
                                     int64_t off, int64_t n, char* dst = nullptr);
  // The disk's free space, none when it cannot be queried.
  std::optional<int64_t> free();
  // Callers hold mu. Whether writing n more bytes would leave less free than floor (keep when
  // not given).
  bool isShort(int64_t n);
  bool isShort(int64_t n, int64_t floor);
  bool evict();
  void drop(elem e);
  void remember(std::string_view key, std::string_view bytes);
  // Logs msg unless a warning was logged less than kWarnEvery ago. Takes mu.
  void warn(const std::string& msg);
  elem file(std::list<kept>& list, kept k);

  util::Dir root;  // the drive's cache directory; all file access goes through it
  cacheEnv env;

  // mu guards everything below. It is a leaf: nothing else is locked while it is held.
  std::mutex mu;
  int64_t size = 0;     // bytes of cached files, reservations of files being written included
  int64_t writing = 0;  // bytes being written right now
  std::unordered_map<std::string, elem> have;  // every file, cached or held, by name
  std::list<kept> used;                        // cached files, most recently used first
  uint64_t tmp = 0;                            // counter of temporary names
  uint64_t ids = 0;                            // counter of kept.id
  std::list<kept> held;                        // staged files, newest first
  int64_t staged = 0;                          // bytes of held files
  std::vector<std::string> unsynced;           // staged files not yet synced
  bool unnamed = false;  // a name was added to the directory since it was last synced
  std::unordered_map<std::string, std::shared_ptr<const std::string>> mem;  // by object key
  std::deque<std::string> memKeys;  // mem's keys, oldest first
  int64_t memSize = 0;
  std::optional<int64_t> warned;  // monotonic time of the last warning
  std::string refused;            // CacheStatus.Refused
};

}  // namespace client
