// Trimming the node table: when the mount has a node limit, a task drops the children of idle
// directories, least recently used first, until the table is back under 90 % of the limit. A
// dropped node the kernel still refers to leaves a ghost, from which revive brings it back by
// listing its directories again.
#include <algorithm>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/fs.h"

namespace client {

namespace {

constexpr util::Duration kEvictEvery = std::chrono::seconds(5);
constexpr util::Duration kEvictIdle = std::chrono::seconds(30);
// A pass that dropped this many nodes hands the freed memory back to the system.
constexpr int64_t kReturnMemoryAt = 5000;
// Directories nested deeper than this below a pass's starting directory are kept.
constexpr int kMaxEvictDepth = 255;

void returnMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void FS::startEvict() {
  if (conf.MaxNodes <= 0) return;
  int64_t first = mono() + kEvictEvery.count();
  go([this, first] { evictLoop(first); });
}

void FS::evictLoop(int64_t next) {
  for (;;) {
    if (!tickAt(next)) return;
    int64_t before, after;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closing) return;
      before = dropped;
      evict(mono());
      after = dropped;
    }
    if (after - before >= kReturnMemoryAt) returnMemory();
    next = std::max(next + kEvictEvery.count(), mono());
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
