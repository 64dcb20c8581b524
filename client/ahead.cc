// Watch-ahead: loading subdirectories before they are used, so that each step of a walk down a
// tree does not wait for a Watch call of its own.
//
// Every use of a loaded directory (wants) spreads one level down: its unloaded subdirectories
// are queued with depth 0, so loading them spreads nothing further. While a walk is seen (many
// directories used for the first time within a short window) a use spreads three levels deep:
// subdirectories are queued with the levels still to go, and each spreads on from itself once
// its batch has loaded it. A directory's `spread` holds the depth already spread from it, so a
// directory spreads at most once per depth until eviction forgets its listing.
//
// The dispatcher takes requests off the queue in batches of up to 32 and runs each batch on a
// task of its own, at most four at once. The queue, the batch count and the slot wait are under
// amu only, so spreading (under mu) never waits for the dispatcher.

#include <algorithm>
#include <utility>

#include "client/fs.h"

namespace client {

void FS::used(node* d) {
  dirState& s = d->dir();
  if (s.spread > 2) return;  // as deep as it ever spreads
  int64_t t = mono();
  if (!d->wasUsed) {
    d->wasUsed = true;
    if (t - walkFrom > kWalkWindow.count()) {
      walkFrom = t;
      walkN = 0;
    }
    if (++walkN >= kWalkDirs) walkUntil = t + kWalkFor.count();
  }
  spread(d, t < walkUntil ? 3 : 1);
}

void FS::spread(node* d, int64_t k) {
  // The common case, a directory used again, takes no lock beyond mu.
  if (!d->known || d->gone || d->dir().spread >= k) return;
  bool queued;
  {
    // Held across the whole call, so that the dispatcher finds its requests together.
    std::lock_guard<std::mutex> l(amu);
    size_t before = aheads.size();
    spreadLocked(d, k);
    queued = aheads.size() != before;
  }
  if (queued) acond.notify_all();
}

void FS::spreadLocked(node* d, int64_t k) {
  if (!d->known || d->gone) return;
  dirState& s = d->dir();
  if (s.spread >= k) return;
  s.spread = k;
  size_t queued = 0;
  for (const auto& [name, ino] : s.entries) {
    node* c = nodes.find(ino);
    if (!c || !c->isDir() || c->gone) continue;
    if (c->known) {
      spreadLocked(c, k - 1);
      continue;
    }
    if (c->watching || c->pend >= 1 || queued >= kSpreadMax) continue;
    // Full: the rest is dropped, each loaded at its first real use.
    if (aheads.size() >= kAheadsMax) return;
    aheads.push_back(aheadDir{c->ino, k - 1});
    queued++;
  }
}

void FS::startAhead() {
  onEnd([this] {
    std::lock_guard<std::mutex> l(amu);
    acond.notify_all();
  });
  go([this] { watchAhead(); });
}

void FS::watchAhead() {
  for (;;) {
    std::vector<aheadDir> batch;
    {
      std::unique_lock<std::mutex> l(amu);
      acond.wait(l, [&] { return ended() || !aheads.empty(); });
      if (ended()) return;
      auto end = aheads.begin() + std::min(aheads.size(), kAheadBatch);
      batch.assign(aheads.begin(), end);
      aheads.erase(aheads.begin(), end);
      aheadHeld = true;
      acond.wait(l, [&] { return ended() || aheadFlying < kAheadFlying; });
      aheadHeld = false;
      if (ended()) return;
      aheadFlying++;
    }
    bool started = go([this, batch = std::move(batch)]() mutable {
      watchMany(std::move(batch));
      std::lock_guard<std::mutex> l(amu);
      aheadFlying--;
      acond.notify_all();
    });
    if (!started) return;  // the tasks are ended: nobody waits for the slot any more
  }
}

void FS::watchMany(std::vector<aheadDir> batch) {
  std::vector<asked> as;
  proto::WatchReq req;
  uint64_t f = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (closing) return;
    for (const aheadDir& a : batch) {
      node* n = nodes.find(a.ino);
      // Loaded, being loaded or changed here meanwhile: its own use decides.
      if (!n || !n->isDir() || n->gone || n->known || n->watching || n->pend >= 1) continue;
      n->watching = true;
      as.push_back(asked{n, a.levels, n->dir().notices});
      req.Dirs.push_back(proto::WatchDir{n->ino, 0});
    }
    f = flushed;
    if (as.empty()) return;
  }

  proto::WatchResp resp;
  util::Error e = rpc1("Watch", req, &resp);

  std::lock_guard<std::mutex> l(mu);
  for (asked& a : as) a.n->watching = false;
  cond.notify_all();
  // A failed or malformed answer leaves the directories unknown: each is loaded at its first
  // real use.
  if (e || resp.Dirs.size() != as.size()) return;
  for (size_t k = 0; k < as.size(); k++) {
    const proto::DirSnap& s = resp.Dirs[k];
    node* n = as[k].n.get();
    if (s.Dir != n->ino || s.Gone || n->gone || n->known) continue;
    // A status here would go to no operation; the directory's next use sees what it left.
    (void)took(n, s, f, as[k].notices);
    spread(n, as[k].levels);
  }
}

bool FS::aheadIdle() {
  std::lock_guard<std::mutex> l(amu);
  return aheads.empty() && !aheadHeld && aheadFlying == 0;
}

}  // namespace client
