// The object cache: creation, loading, storing, reading and the accounting of its budget. The
// staged blocks, which share its files and bookkeeping, are in staged.cc.
//
// Accounting invariants (under mu):
//  1. have holds one element per file name; each element is in exactly one of used or held,
//     and its held flag says which.
//  2. size is the sum of the sizes of used plus the reservations of puts being written;
//     staged is the sum of the sizes of held; memSize is the sum of the lengths in mem.
//  3. writing is the sum of the reservations of puts and stages being written.
//  4. memKeys holds the keys of mem, each once, oldest first.
#include "client/cache.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/crc32c.h"

namespace client {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kGiB = int64_t(1) << 30;

// The entry names of a directory, empty when it cannot be listed.
std::vector<std::string> names(const util::Dir& d) {
  auto r = d.List();
  return r.ok() ? std::move(r.value) : std::vector<std::string>{};
}

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = char((v >> (8 * i)) & 0xFF);
}

uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}

}  // namespace

std::string cacheName(std::string_view key) {
  std::string n(key);
  std::replace(n.begin(), n.end(), '/', '_');
  return n;
}

util::Result<std::unique_ptr<cache>> newCache(const std::string& path, int64_t id, int64_t cacheMax,
                                              const std::unordered_set<std::string>& hold,
                                              cacheEnv env) {
  const size_t slash = path.find_last_of('/');
  const std::string parentPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  auto parent = util::Dir::Make(parentPath);
  if (!parent.ok()) return parent.err;
  if (id == 0) {
    // The service knows no drive for this mount: nothing cached can be trusted.
    if (util::Error err = parent.value.RemoveAll(base)) return err;
  } else if (auto info = parent.value.Examine(base); info.ok() && !info.value.IsDir()) {
    if (util::Error err = parent.value.RemoveAll(base)) return err;
  }
  if (util::Error err = parent.value.MakeDirs(base)) return err;
  auto top = parent.value.OpenDir(base);
  if (!top.ok()) return top.err;

  // Only the current drive's directory stays: other drives' caches and strays go.
  const std::string mine = "d" + std::to_string(id);
  for (const std::string& n : names(top.value)) {
    if (n == mine) {
      if (auto info = top.value.Examine(n); info.ok() && info.value.IsDir()) continue;
    }
    if (util::Error err = top.value.RemoveAll(n)) return err;
  }
  if (util::Error err = top.value.MakeDirs(mine)) return err;
  auto root = top.value.OpenDir(mine);
  if (!root.ok()) return root.err;
  root.value.SetSync(env.syncFile);

  int64_t max = cacheMax, keep = 0, stageKeep = 0;
  auto disk = env.disk ? env.disk() : root.value.Disk();
  if (disk.ok()) {
    keep = std::min(disk.value.total / 10, 10 * kGiB);
    stageKeep = std::min(disk.value.total / 50, 256 * kMiB);
    if (max <= 0) max = std::max(disk.value.total / 5, 2 * kGiB);
  }
  if (max <= 0) max = 2 * kGiB;

  std::unique_ptr<cache> c(
      new cache(std::move(root.value), path + "/" + mine, max, keep, stageKeep, std::move(env)));
  c->load(hold);
  return c;
}

cache::cache(util::Dir r, std::string d, int64_t mx, int64_t kp, int64_t sk, cacheEnv e)
    : dir(std::move(d)), max(mx), keep(kp), stageKeep(sk), root(std::move(r)), env(std::move(e)) {}

void cache::load(const std::unordered_set<std::string>& hold) {
  std::unordered_set<std::string> holdNames;
  for (const std::string& k : hold) holdNames.insert(cacheName(k));

  std::vector<kept> notes;
  for (std::string& n : names(root)) {
    auto info = root.Examine(n);
    if (!info.ok() || !info.value.IsReg() || n.find(".tmp") != std::string::npos ||
        info.value.size < 4) {
      root.RemoveAll(n).Ignore();  // a stray that stays is listed again at the next start
      continue;
    }
    kept k;
    k.key = std::move(n);
    k.size = info.value.size;
    k.stamp = info.value.mtime;
    notes.push_back(std::move(k));
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const kept& a, const kept& b) { return a.stamp < b.stamp; });

  std::lock_guard<std::mutex> l(mu);
  for (kept& k : notes) {
    if (holdNames.count(k.key)) {
      k.held = true;
      staged += k.size;
      file(held, std::move(k));
    } else {
      size += k.size;
      file(used, std::move(k));
    }
  }
  while ((size > max || isShort(0)) && evict()) {
  }
}

cache::elem cache::file(std::list<kept>& list, kept k) {
  k.id = ++ids;
  list.push_front(std::move(k));
  have[list.front().key] = list.begin();
  return list.begin();
}

std::optional<int64_t> cache::free() {
  auto d = env.disk ? env.disk() : root.Disk();
  if (!d.ok()) return std::nullopt;
  return d.value.free;
}

bool cache::isShort(int64_t n) { return isShort(n, keep); }

bool cache::isShort(int64_t n, int64_t floor) {
  if (floor <= 0) return false;
  std::optional<int64_t> f = free();
  return f && *f - n - writing < floor;
}

bool cache::evict() {
  if (used.empty()) return false;
  drop(std::prev(used.end()));
  return true;
}

void cache::drop(elem e) {
  const std::string name = e->key;
  if (e->held) {
    staged -= e->size;
    held.erase(e);
  } else {
    size -= e->size;
    used.erase(e);
  }
  have.erase(name);
  root.Remove(name).Ignore();  // a file that cannot be removed is removed at the next start
}

void cache::warn(const std::string& msg) {
  {
    std::lock_guard<std::mutex> l(mu);
    const int64_t now = env.clock->Mono();
    if (warned && now - *warned < kWarnEvery.count()) return;
    warned = now;
  }
  env.logger->Log(msg);
}

void cache::remember(std::string_view key, std::string_view bytes) {
  std::string k(key);
  if (mem.count(k)) return;
  const int64_t n = int64_t(bytes.size());
  while (n + memSize > kMemMax && !memKeys.empty()) {
    auto it = mem.find(memKeys.front());
    memSize -= int64_t(it->second->size());
    mem.erase(it);
    memKeys.pop_front();
  }
  mem.emplace(k, std::make_shared<const std::string>(bytes));
  memKeys.push_back(std::move(k));
  memSize += n;
}

util::Error cache::write(const std::string& name, std::string_view bytes, uint64_t n,
                         std::optional<uint32_t> sum, bool dropBehind) {
  const std::string t = name + ".tmp" + std::to_string(n);
  util::Error err;
  {
    auto f = root.Open(t, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f.ok()) {
      err = f.err;
    } else {
      char tail[4];
      putLE32(tail, sum ? *sum : util::Crc32c(bytes));
      const std::string_view t4(tail, 4);
      err = dropBehind ? f.value.WriteDropBehind(bytes, t4) : f.value.Write(bytes, t4);
      util::Error closed = f.value.Close();
      if (!err) err = closed;
    }
  }
  if (!err) err = root.Rename(t, name);
  if (err) root.Remove(t).Ignore();  // absent when the open failed
  return err;
}

util::Result<std::string> cache::readFile(const std::string& name, int64_t sz, bool checked,
                                          int64_t off, int64_t n, char* dst) {
  const int64_t len = sz - 4;
  if (off < 0 || n < 0 || n > len || off > len - n)
    return util::Error::New(util::Sprintf("%lld bytes at %lld of an object of %lld", (long long)n,
                                          (long long)off, (long long)len));
  auto f = root.Open(name, O_RDONLY);
  if (!f.ok()) return f.err;
  if (checked && dst) {
    if (util::Error e = f.value.ReadMapped(off, dst, size_t(n))) return e;
    return std::string();
  }
  if (checked) return f.value.ReadAt(off, size_t(n));
  auto all = f.value.ReadAll();
  if (!all.ok()) return all.err;
  std::string& b = all.value;
  if (int64_t(b.size()) != sz)
    return util::Error::New(
        util::Sprintf("the file is %zu bytes, was %lld", b.size(), (long long)sz));
  if (util::Crc32c(0, b.data(), size_t(len)) != getLE32(b.data() + len))
    return util::Error::New("its checksum does not fit");
  if (off == 0) {
    b.resize(size_t(n));
    return std::move(b);
  }
  return b.substr(size_t(off), size_t(n));
}

void cache::put(std::string_view key, std::string_view bytes) {
  const std::string name = cacheName(key);
  const int64_t n = int64_t(bytes.size());
  const int64_t need = n + 4;
  std::string failure;
  uint64_t t;
  {
    std::lock_guard<std::mutex> l(mu);
    if (have.count(name) || mem.count(std::string(key))) return;
    while ((max < size + need || isShort(need)) && evict()) {
    }
    if (max < size + need) {
      failure = util::Sprintf("it holds %lld MiB of the %lld it may, and the object is %lld bytes",
                              (long long)(size / kMiB), (long long)(max / kMiB), (long long)n);
    } else if (isShort(need)) {
      failure = util::Sprintf("the disk has less free than the cache leaves (%lld MiB)",
                              (long long)(keep / kMiB));
    }
    t = ++tmp;
    if (failure.empty()) {
      size += need;
      writing += need;
    }
  }

  if (failure.empty()) {
    for (int attempt = 1;; attempt++) {
      util::Error err = write(name, bytes, t);
      if (!err) break;
      if (attempt == 8) {
        failure = err.text();
        break;
      }
      std::lock_guard<std::mutex> l(mu);
      int evicted = 0;
      while (evicted < 4 && evict()) evicted++;
      if (evicted == 0) {
        failure = err.text();
        break;
      }
    }
    std::lock_guard<std::mutex> l(mu);
    writing -= need;
    if (failure.empty()) {
      auto h = have.find(name);
      if (h == have.end()) {
        kept k;
        k.key = name;
        k.size = need;
        k.stamp = env.clock->Now();
        k.checked = true;
        file(used, std::move(k));
        return;
      }
      // Another writer filed the name first; the rename made the last file win on disk.
      size -= need;
      if (h->second->held) {
        // That was a staged block whose synced file this rename replaced: sync it again.
        unsynced.push_back(name);
        unnamed = true;
      }
      return;
    }
    size -= need;
  }

  {
    std::lock_guard<std::mutex> l(mu);
    if (n <= kMemMax && !have.count(name)) remember(key, bytes);
  }
  warn(util::Sprintf(
      "drive: the cache in %s cannot take an object (%s); reads will be slow until it can",
      dir.c_str(), failure.c_str()));
}

std::optional<std::string> cache::read(std::string_view key, int64_t off, int64_t n) {
  std::optional<std::string> out;
  if (!get(key, off, n, nullptr, &out)) return std::nullopt;
  return out;
}

bool cache::readInto(std::string_view key, int64_t off, int64_t n, char* dst) {
  return get(key, off, n, dst, nullptr);
}

bool cache::get(std::string_view key, int64_t off, int64_t n, char* dst,
                std::optional<std::string>* out) {
  // Exactly one of dst and out takes the bytes.
  auto give = [&](std::string_view b) {
    if (out)
      *out = std::string(b);
    else
      std::memcpy(dst, b.data(), b.size());
  };
  const std::string name = cacheName(key);
  const int64_t now = env.clock->Now();
  std::shared_ptr<const std::string> copy;
  std::optional<kept> k;
  bool restamp = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto m = mem.find(std::string(key)); m != mem.end()) copy = m->second;
    if (auto h = have.find(name); h != have.end()) {
      elem e = h->second;
      if (!e->held) used.splice(used.begin(), used, e);
      k = *e;
      if (now - e->stamp > kRestamp.count()) {
        e->stamp = now;
        restamp = true;
      }
    }
  }
  if (copy) {
    if (off < 0 || n < 0 || off > int64_t(copy->size()) || n > int64_t(copy->size()) - off)
      return false;
    give(std::string_view(*copy).substr(size_t(off), size_t(n)));
    return true;
  }
  if (!k) return false;
  // The file's times carry the recency order over a restart.
  if (restamp) root.SetTimes(name, now, now).Ignore();
  auto r = readFile(name, k->size, k->checked, off, n, dst);
  if (r.ok()) {
    if (!k->checked) {
      std::lock_guard<std::mutex> l(mu);
      if (auto h = have.find(name); h != have.end() && h->second->id == k->id)
        h->second->checked = true;
    }
    if (out)
      *out = std::move(r.value);
    else if (!k->checked)
      give(r.value);  // a verified read of the whole file gives its bytes, not dst
    return true;
  }
  // A staged block is never dropped by a read: it may be the only copy of unsent content, and
  // the upload that reads it back (stagedBlock) decides whether it is lost.
  if (k->held) return false;
  env.logger->Logf("drive: the cache's copy of %s is dropped: %s", std::string(key).c_str(),
                   r.err.text().c_str());
  std::lock_guard<std::mutex> l(mu);
  if (auto h = have.find(name); h != have.end() && h->second->id == k->id) drop(h->second);
  return false;
}

bool cache::has(std::string_view key) {
  const std::string name = cacheName(key);
  std::lock_guard<std::mutex> l(mu);
  return have.count(name) || mem.count(std::string(key));
}

CacheStatus cache::status() {
  CacheStatus s;
  {
    std::lock_guard<std::mutex> l(mu);
    s.Bytes = size + memSize;
    s.Max = max;
    s.Staged = staged;
    s.Refused = refused;
  }
  s.Hits = hits.load();
  s.Misses = misses.load();
  return s;
}

}  // namespace client
