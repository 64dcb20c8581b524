// Trimming the node table: when the mount has a node limit, a task drops the children of idle
// directories, least recently used first, until the table is back under 90 % of the limit. It
// makes a pass every 5 s, and sooner when the table has grown past twice the limit: a fast walk
// files 100,000 nodes a second and more, and would otherwise take the table to several times
// the limit between passes. A dropped node the kernel still refers to leaves a ghost, from which
// revive brings it back by listing its directories again.
#include <algorithm>
#include <limits>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/fs.h"

namespace client {

namespace {

constexpr util::Duration kEvictEvery = std::chrono::seconds(5);
constexpr util::Duration kEvictIdle = std::chrono::seconds(30);
// A table larger than this many times the limit wakes the task before its turn.
constexpr int64_t kWakeFactor = 2;
// A pass that dropped this many nodes hands the freed memory back to the system.
constexpr int64_t kReturnMemoryAt = 5000;
// Directories nested deeper than this below a pass's starting directory are kept.
constexpr int kMaxEvictDepth = 255;

void returnMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The size past which the table wakes the task early: kWakeFactor times the limit, or times
// what the last pass left when it could not get under the limit (all of it in use), so that a
// table no pass can trim wakes the task only after it has doubled again, not at every node.
int64_t wakeAt(int64_t limit, size_t left) {
  int64_t m = std::max(limit, static_cast<int64_t>(left));
  return m > std::numeric_limits<int64_t>::max() / kWakeFactor ? std::numeric_limits<int64_t>::max()
                                                               : kWakeFactor * m;
}

}  // namespace

void FS::startEvict() {
  if (conf.MaxNodes <= 0) return;
  {
    // The root's listing, loaded before the task starts, may have signalled already.
    std::lock_guard<std::mutex> l(mu);
    evictWakeAt = wakeAt(conf.MaxNodes, 0);
    evictKicked = false;
    grew();
  }
  onEnd([this] {
    std::lock_guard<std::mutex> l(mu);
    evictCv.notify_all();
  });
  int64_t first = mono() + kEvictEvery.count();
  go([this, first] { evictLoop(first); });
}

void FS::grew() {
  if (conf.MaxNodes <= 0 || evictKicked || static_cast<int64_t>(nodes.size()) <= evictWakeAt)
    return;
  evictKicked = true;
  evictCv.notify_one();
}

bool FS::evictWait(std::unique_lock<std::mutex>& l, int64_t at) {
  while (!ended() && !evictKicked && mono() < at) {
    if (conf.clock == &util::RealClock())
      evictCv.wait_for(l, util::Duration(at - mono()));
    else
      // A test's clock moves only when the test moves it: look at it again soon, by the real
      // clock, rather than sleeping on it (which would move it).
      evictCv.wait_for(l, std::chrono::milliseconds(1));
  }
  return !ended();
}

void FS::evictLoop(int64_t next) {
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (!evictWait(l, next) || closing) return;
    // An early pass leaves the periodic turns where they were.
    const bool early = mono() < next;
    const int64_t before = dropped;
    evict(mono());
    const int64_t freed = dropped - before;
    evictPasses++;
    if (early) evictEarly++;
    evictKicked = false;
    evictWakeAt = wakeAt(conf.MaxNodes, nodes.size());
    if (!early) next = std::max(next + kEvictEvery.count(), mono());
    if (freed >= kReturnMemoryAt) {
      l.unlock();
      returnMemory();
      l.lock();
    }
  }
}

void FS::evict(int64_t now) {
  if (conf.MaxNodes <= 0 || static_cast<int64_t>(nodes.size()) <= conf.MaxNodes) return;
  int64_t idle = conf.NodeIdle.count() > 0 ? conf.NodeIdle.count() : kEvictIdle.count();
  int64_t cutoff = now - std::max(idle, conf.TTL.count());
  std::vector<node*> dirs;
  nodes.each([&](uint64_t ino, node* n) {
    if (ino == n->ino && n->isDir() && n->known && n->usedAt <= cutoff) dirs.push_back(n);
  });
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const node* a, const node* b) { return a->usedAt < b->usedAt; });
  int64_t target = conf.MaxNodes - conf.MaxNodes / 10;
  for (node* d : dirs) {
    if (static_cast<int64_t>(nodes.size()) <= target) break;
    // An earlier directory's pass may have dropped this one.
    if (nodes.find(d->ino) != d) continue;
    evictDir(d, cutoff, 0);
  }
}

bool FS::evictBusy(node* n, int64_t cutoff) const {
  if (n->gone || n->watching || n->pins > 0 || n->usedAt > cutoff) return true;
  if (n->d && (!n->d->pendNames.empty() || n->d->namesSeq > flushed)) return true;
  return false;
}

bool FS::evictDir(node* d, int64_t cutoff, int depth) {
  if (!d->known) return true;
  if (evictBusy(d, cutoff) || depth > kMaxEvictDepth) return false;
  for (const auto& [name, ino] : d->dir().entries) {
    node* c = nodes.find(ino);
    if (!c) continue;
    // The child's own state first, so that a busy child keeps the listings below it.
    if (c->parent != d->ino || c->name != name || c->pend != 0 || c->opens != 0 || c->pins > 0 ||
        c->gone || c->broken || c->watching || c->seq > flushed || dirty.find(c) != dirty.end())
      return false;
    if (c->x && c->x->file && !c->x->file->up.empty()) return false;
    if (c->d && !c->d->pendNames.empty()) return false;
    if (c->isDir() && !evictDir(c, cutoff, depth + 1)) return false;
    if (c->known) return false;
  }
  for (const auto& [name, ino] : d->dir().entries) {
    node* c = nodes.find(ino);
    if (!c) continue;
    if (c->kref != 0) {
      ghosts[c->ino] = ghost{d->ino, c->kref, c->ver};
      if (c->x)
        for (uint64_t a : c->x->aka) aliases[a] = c->ino;
    }
    unfile(c);
    dropped++;
  }
  dirState& s = d->dir();
  s.entries = {};
  s.changed = 0;
  s.refreshAt = 0;
  s.nameSeq = {};
  s.spread = 0;
  d->known = false;
  d->stale = false;
  d->wasUsed = false;
  return true;
}

}  // namespace client
