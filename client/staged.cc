// Staged blocks: blocks this mount wrote, held in the cache directory until the object store
// has them. They share the cache's files, format and bookkeeping (cache.cc) but are outside its
// budget and never evicted.
//
// A staged file goes: written and held (in unsynced, unnamed set) -> synced by syncStaged (off
// unsynced; the directory synced when unnamed was set) -> stored, after which unstage with keep
// makes it an ordinary cached object, or discarded (unstage without keep removes it). Files
// that an earlier mount's journal names are loaded as held at start and are not in unsynced:
// they were on the disk before this mount began.
#include <cerrno>

#include "client/cache.h"

namespace client {

bool cache::stage(std::string_view key, std::string_view bytes, std::optional<uint32_t> sum) {
  const std::string name = cacheName(key);
  const int64_t need = int64_t(bytes.size()) + 4;
  uint64_t t;
  {
    std::lock_guard<std::mutex> l(mu);
    if (have.count(name)) return false;
    // The budget does not apply to staged files; only the disk's free-space floors do: cached
    // copies give way down to keep, and staging itself stops only at the lower stageKeep.
    while (isShort(need) && evict()) {
    }
    if (isShort(need, stageKeep)) {
      std::optional<int64_t> f = free();
      refused = util::Sprintf(
          "the disk of the cache has %lld MiB free, less than the %lld MiB "
          "that staging leaves",
          (long long)(f.value_or(0) >> 20), (long long)(stageKeep >> 20));
      return false;
    }
    t = ++tmp;
    writing += need;
  }

  util::Error err;
  for (int attempt = 1;; attempt++) {
    // Its pages go once written back: the file is read again only when its upload cannot send
    // from memory.
    err = write(name, bytes, t, sum, true);
    if (!err || attempt == 9) break;
    std::lock_guard<std::mutex> l(mu);
    if (!evict()) break;
  }

  {
    std::lock_guard<std::mutex> l(mu);
    writing -= need;
    if (!err) {
      if (auto h = have.find(name); h != have.end()) {
        // Another writer filed the name first. When that is a staged file, this rename replaced
        // the file it may already have synced: sync it again.
        if (h->second->held) {
          unsynced.push_back(name);
          unnamed = true;
        }
        return false;
      }
      kept k;
      k.key = name;
      k.size = need;
      k.stamp = env.clock->Now();
      k.checked = true;
      k.held = true;
      file(held, std::move(k));
      staged += need;
      unsynced.push_back(name);
      unnamed = true;
      refused.clear();
      return true;
    }
    refused = "the disk of the cache cannot take a block: " + err.text();
  }
  warn(util::Sprintf(
      "drive: the disk of %s cannot take a block that waits to be stored (%s); it stays in memory",
      dir.c_str(), err.text().c_str()));
  return false;
}

bool cache::holds(std::string_view key) {
  const std::string name = cacheName(key);
  std::lock_guard<std::mutex> l(mu);
  auto h = have.find(name);
  return h != have.end() && h->second->held;
}

util::Result<std::string> cache::stagedBlock(std::string_view key) {
  const std::string name = cacheName(key);
  int64_t sz;
  {
    std::lock_guard<std::mutex> l(mu);
    auto h = have.find(name);
    if (h == have.end()) return util::Error::New("it is not on the disk");
    sz = h->second->size;
  }
  // Read in full and verified whatever its checked flag says: this may be the only copy.
  return readFile(name, sz, false, 0, sz - 4);
}

void cache::unstage(std::string_view key, bool keep) {
  const std::string name = cacheName(key);
  std::lock_guard<std::mutex> l(mu);
  auto h = have.find(name);
  if (h == have.end() || !h->second->held) return;
  elem e = h->second;
  if (!keep) {
    drop(e);
    return;
  }
  used.splice(used.begin(), held, e);
  staged -= e->size;
  e->held = false;
  size += e->size;
  while (size > max && evict()) {
  }
}

bool cache::syncStaged() {
  std::vector<std::string> todo;
  {
    std::lock_guard<std::mutex> l(mu);
    for (std::string& n : unsynced) {
      auto h = have.find(n);
      if (h != have.end() && h->second->held) todo.push_back(std::move(n));
    }
    unsynced.clear();
  }

  std::vector<std::string> failed;
  util::Error last;
  for (const std::string& n : todo) {
    util::Error err = root.SyncFile(n);
    if (err && util::Errno(err) != ENOENT) {  // a file unstaged meanwhile needs no sync
      failed.push_back(n);
      last = err;
    }
  }
  if (failed.empty()) {
    bool named;
    {
      std::lock_guard<std::mutex> l(mu);
      named = unnamed;
      unnamed = false;
    }
    if (!named) return true;
    util::Error err = root.SyncDir();
    if (!err) return true;
    last = err;
  }

  {
    std::lock_guard<std::mutex> l(mu);
    unnamed = true;
    unsynced.insert(unsynced.begin(), failed.begin(), failed.end());
  }
  warn(util::Sprintf(
      "drive: %zu blocks that wait to be stored cannot be synced to the disk (%s); tried again, "
      "and the log on the disk is not synced until they are",
      failed.size(), last.text().c_str()));
  return false;
}

}  // namespace client
