// The node table: the runner through which every operation sees a table fresh enough for it,
// the currency checks, revival of evicted nodes, removal, and the attribute replies.
//
// An operation body runs under `mu` and either answers or names directories to bring up to
// date; `do_` then refreshes them with `mu` released and runs the body again from the start,
// so a body never waits for the service while it holds the table.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "client/cache.h"
#include "client/fs.h"

namespace client {

namespace {

// A directory not confirmed by the service for this long is checked again at its next use.
constexpr util::Duration kStaleAfter = std::chrono::seconds(30);
// The longest chain of ghosts that revival climbs.
constexpr size_t kMaxGhostChain = 4096;

void splitTime(int64_t t, uint64_t& sec, uint32_t& nsec) {
  // Truncated toward zero: a time before 1970 keeps a negative remainder, which the unsigned
  // field holds as its two's complement.
  sec = static_cast<uint64_t>(t / 1'000'000'000);
  nsec = static_cast<uint32_t>(t % 1'000'000'000);
}

}  // namespace

// The directories this thread's running operation has brought up to date. A directory whose
// listing the service confirmed during the operation serves the rest of it, even when a change
// notice arrived meanwhile: otherwise a directory that changes during every load would keep
// the operation reloading for as long as the changes go on.
static thread_local std::vector<uint64_t>* refreshedHere = nullptr;

int FS::do_(fnRef<verdict()> fn) {
  std::vector<uint64_t> refreshed;
  std::vector<uint64_t>* outer = std::exchange(refreshedHere, &refreshed);
  // What the operation revived or loaded stays pinned until it ends: an eviction pass between
  // a load and the body's next run would otherwise drop what was just loaded (or the directory
  // itself while its load waits for another), and the body would go round again or find a
  // directory that is no longer in the table.
  std::vector<nodeRef> pinned;
  int st = 0;
  for (;;) {
    verdict v;
    {
      std::lock_guard<std::mutex> l(mu);
      v = fn();
    }
    if (v.refresh.empty()) {
      st = v.status;
      break;
    }
    for (uint64_t ino : v.refresh) {
      revived r = revive(ino, true);
      if (r.status != 0) {
        st = r.status;
        break;
      }
      pinned.push_back(r.n);
      // Revived here or meanwhile by another operation: a file has no listing to load.
      if (r.revived || !r.n->isDir()) continue;
      if (st = watch(ino); st != 0) break;
      refreshed.push_back(ino);
    }
    if (st != 0) break;
  }
  refreshedHere = outer;
  if (!pinned.empty()) {
    std::lock_guard<std::mutex> l(mu);
    for (nodeRef& n : pinned) n->pins--;
  }
  return st;
}

bool FS::wants(node* n) {
  int64_t t = mono();
  n->usedAt = t;
  if (!n->known) return true;
  used(n);
  if (n->pend >= 1) return false;  // local operations decide until they are committed
  if (refreshedHere &&
      std::find(refreshedHere->begin(), refreshedHere->end(), n->ino) != refreshedHere->end())
    return false;
  dirState& d = n->dir();
  if (t - d.checkedAt > kStaleAfter.count()) n->stale = true;
  if (!n->stale || t < d.refreshAt) return false;
  // A check that has outlasted CheckWait is waited for no more: the listing held serves, here
  // and in every later look of the operation, until the answer comes.
  return !(n->watching && d.check && t - d.check->since >= checkWait().count());
}

node* FS::dir(uint64_t ino, verdict& v) {
  if (node* n = nodes.find(ino)) {
    if (n->gone) {
      v = verdict::of(ESTALE);
    } else if (!n->isDir()) {
      v = verdict::of(ENOTDIR);
    } else if (wants(n)) {
      v = verdict::wait(ino);
    } else {
      return n;
    }
    return nullptr;
  }
  v = ghosts.count(ino) || aliases.count(ino) ? verdict::wait(ino) : verdict::of(ESTALE);
  return nullptr;
}

verdict FS::gov(node* n) {
  if (n->broken) return verdict::of(EIO);
  if (n->gone) return {};  // removed but still open: stays usable
  if (!n->isDir() || !n->known) {
    node* p = nodes.find(n->parent);
    if (!p || p->gone) return verdict::of(ESTALE);
    if (wants(p)) return verdict::wait(p->ino);
    return p->entry(n->name) == n->ino ? verdict{} : verdict::of(ESTALE);
  }
  if (wants(n)) return verdict::wait(n->ino);
  return {};
}

verdict FS::govHeld(node* n) {
  if (n->broken) return verdict::of(EIO);
  if (n->gone || n->isDir()) return gov(n);
  node* p = nodes.find(n->parent);
  if (!p || p->gone) return verdict::of(ESTALE);
  if (!p->known) return gov(n);
  return p->entry(n->name) == n->ino ? verdict{} : verdict::of(ESTALE);
}

verdict FS::lost(uint64_t ino) {
  if (ghosts.count(ino) || aliases.count(ino)) return verdict::wait(ino);
  return verdict::of(ESTALE);
}

FS::revived FS::revive(uint64_t ino, bool pin) {
  std::vector<uint64_t> chain;  // from the requested number up to below the live ancestor
  std::vector<nodeRef> held;    // pinned on the way down
  nodeRef top;                  // the live ancestor
  {
    std::lock_guard<std::mutex> l(mu);
    if (node* n = nodes.find(ino)) {
      if (pin) n->pins++;
      return {n, false, 0};
    }
    uint64_t i = ino;
    if (auto a = aliases.find(ino); a != aliases.end()) i = a->second;
    for (;;) {
      top = nodes.find(i);
      if (top) break;
      auto g = ghosts.find(i);
      if (g == ghosts.end() || chain.size() >= kMaxGhostChain) return {{}, false, ESTALE};
      chain.push_back(i);
      i = g->second.parent;
    }
    // An alias whose node is live: the number is not this node's any more.
    if (chain.empty()) return {{}, false, ESTALE};
    // The live ancestor stays until its listing is loaded: an eviction pass could drop it
    // meanwhile, and the chain would break at a ghost that nothing revives.
    top->pins++;
    held.push_back(top);
  }

  auto finish = [&](nodeRef got, int st) {
    std::lock_guard<std::mutex> l(mu);
    for (nodeRef& h : held)
      if (!(pin && h == got)) h->pins--;
    return revived{st == 0 ? got : nodeRef(), st == 0, st};
  };
  nodeRef last;
  for (size_t k = chain.size(); k-- > 0;) {
    uint64_t i = chain[k];
    nodeRef p;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!nodes.find(i)) {
        auto g = ghosts.find(i);
        p = g == ghosts.end() ? nullptr : nodes.find(g->second.parent);
        if (!p) return finish({}, ESTALE);
        p->pins++;
        held.push_back(p);
      }
    }
    if (p) {
      int st = watch(p->ino);
      if (st != 0 && st != ENOENT) return finish({}, st);
    }
    {
      std::lock_guard<std::mutex> l(mu);
      // The listing files a node that comes back under its number and every alias of it.
      if (node* n = nodes.find(i)) {
        n->pins++;
        held.push_back(n);
        last = n;
        continue;
      }
    }
    return finish({}, ESTALE);
  }
  return finish(last, 0);
}

void FS::unpin(node* n) {
  std::lock_guard<std::mutex> l(mu);
  n->pins--;
}

void FS::unfile(node* n) {
  nodeRef keep(n);  // the table's references may be the last ones
  if (nodes.find(n->ino) == n) nodes.erase(n->ino);
  if (n->x)
    for (uint64_t a : n->x->aka)
      if (nodes.find(a) == n) nodes.erase(a);
  if (auto it = dirty.find(n); it != dirty.end()) dirty.erase(it);
}

void FS::drop(node* n) {
  nodeRef keep(n);
  if (!n->isDir()) kill(n);  // its uploads stop: nothing will name their blocks
  n->gone = true;
  n->attr.Nlink = 0;
  n->known = false;
  if (n->d) n->d->entries = {};
  if (n->opens != 0) return;  // stays until its last release
  unfile(n);
}

void FS::release(node* n) {
  nodeRef keep(n);
  std::vector<std::string> unnamed;  // staged blocks of abandoned uploads that reads could use
  {
    std::lock_guard<std::mutex> l(mu);
    if (n->opens > 0) n->opens--;
    if (n->opens != 0) return;
    n->broken = false;
    if (n->x && n->x->file) unnamed.swap(n->x->file->unnamed);
    if (n->gone) unfile(n);
  }
  if (cache)
    for (const std::string& k : unnamed) cache->unstage(k, false);
}

void FS::fillAttr(fuse_attr& a, const node* n) const {
  a = fuse_attr{};
  a.ino = n->ino;
  a.size = n->isDir() ? 4096 : n->attr.Size;
  a.blocks = (a.size + 511) >> 9;
  a.blksize = 4096;
  splitTime(n->attr.Atime, a.atime, a.atimensec);
  splitTime(n->attr.Mtime, a.mtime, a.mtimensec);
  splitTime(n->attr.Ctime, a.ctime, a.ctimensec);
  a.mode = n->attr.Mode & ~(conf.Umask & 0777);
  a.nlink = n->attr.Nlink;
  a.rdev = n->attr.Rdev;
  a.uid = conf.MapOwner ? conf.LocalUID : n->attr.Uid;
  a.gid = conf.MapOwner ? conf.LocalGID : n->attr.Gid;
}

void FS::fillEntry(fuse_entry_out& e, node* n) {
  n->kref++;
  e = fuse_entry_out{};
  e.nodeid = n->ino;
  e.generation = 1;
  uint32_t ns = 0;
  splitTime(conf.TTL.count(), e.entry_valid, ns);
  e.entry_valid_nsec = ns;
  e.attr_valid = e.entry_valid;
  e.attr_valid_nsec = ns;
  fillAttr(e.attr, n);
}

void FS::attrReply(fuse_attr_out& out, const node* n) const {
  out = fuse_attr_out{};
  splitTime(conf.TTL.count(), out.attr_valid, out.attr_valid_nsec);
  fillAttr(out.attr, n);
}

int FS::GetAttr(const fuse_in_header& h, const fuse_getattr_in&, fuse_attr_out& out) {
  return do_([&]() -> verdict {
    node* n = nodes.find(h.nodeid);
    if (!n) return lost(h.nodeid);
    if (verdict v = gov(n); !v.go()) return v;
    attrReply(out, n);
    return {};
  });
}

void FS::Forget(uint64_t ino, uint64_t nlookup) {
  std::lock_guard<std::mutex> l(mu);
  if (node* n = nodes.find(ino)) {
    n->kref = n->kref > nlookup ? n->kref - nlookup : 0;
    return;
  }
  uint64_t i = ino;
  if (auto a = aliases.find(ino); a != aliases.end()) i = a->second;
  auto g = ghosts.find(i);
  if (g == ghosts.end()) return;
  if (g->second.kref > nlookup) {
    g->second.kref -= nlookup;
    return;
  }
  ghosts.erase(g);
  std::erase_if(aliases, [i](const auto& a) { return a.second == i; });
}

int FS::loadRoot() {
  {
    std::lock_guard<std::mutex> l(mu);
    nodeRef r = newNode();
    r->ino = 1;
    r->typ = proto::kDir;
    r->parent = 1;
    r->attr.Mode = proto::kDir | 0755;  // until the listing brings the service's attributes
    r->attr.Nlink = 2;
    nodes.put(1, r.get());
  }
  return watch(1);
}

}  // namespace client
