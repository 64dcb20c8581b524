// Directory watch and remote changes: loading and re-checking directories with the service's
// Watch call, merging the answer into the node table without overwriting what this mount
// changed and the service has not yet confirmed, the change-feed poll that marks directories
// stale, and the delivery of invalidations to the host.
//
// A directory is in one of these states (fields of its node, under mu):
//
//   unknown --load--> known, fresh --30 s, a notice, or a merge that left differences-->
//   stale --reload at the next use once refreshAt has passed--> fresh
//
// and leaves the table when the service says it is gone and nothing local holds it. While a
// Watch call for it is in flight its `watching` is set and other loaders wait on `cond`. A
// first load is waited for as long as it takes; the check of a known listing runs in a task of
// its own and is waited for at most CheckWait, after which the listing held goes on serving
// and the answer, when it comes, is applied by the task.

#include <cerrno>
#include <unordered_set>

#include "client/checks.h"
#include "client/fs.h"

namespace client {

namespace {

// A known directory whose reload failed is tried again after this long.
constexpr util::Duration kRetryFailed = std::chrono::seconds(2);
// A directory whose reload left local differences is reloaded after this long.
constexpr util::Duration kRetryHeld = std::chrono::milliseconds(200);
// Pause after a failed poll.
constexpr util::Duration kPollPause = std::chrono::seconds(1);
// How long an operation waits for the check of a listing the mount holds (Config::CheckWait).
constexpr util::Duration kCheckWait = std::chrono::seconds(2);

// The answer's error, or one that it does not hold exactly the one directory asked for.
util::Error oneListing(util::Error e, const proto::WatchResp& resp) {
  if (!e && resp.Dirs.size() != 1)
    e = util::Error::New(
        util::Sprintf("Watch: %zu directories in the answer for one", resp.Dirs.size()));
  return e;
}

}  // namespace

util::Duration FS::checkWait() const {
  return conf.CheckWait.count() > 0 ? conf.CheckWait : kCheckWait;
}

int FS::watch(uint64_t d) {
  std::unique_lock<std::mutex> l(mu);
  nodeRef n = nodes.find(d);
  if (!n || n->gone) return ESTALE;
  // A check of the listing held is waited for until its time is up, a first load for as long as
  // it takes.
  while (n->watching && !ended()) {
    if (std::shared_ptr<dirCheck> c = n->d ? n->d->check : nullptr) {
      if (!waitCheck(l, *c)) return n->gone ? ESTALE : 0;
    } else {
      cond.wait(l);
    }
  }
  if (n->watching) return EIO;  // the mount is ending
  if (n->gone) return ESTALE;
  // Eviction may have dropped the directory while another load of it ran: a listing merged
  // into it now would file children under a parent the table no longer holds. The caller
  // decides again from the table as it is, where the directory is a ghost to revive.
  if (nodes.find(d) != n.get()) return 0;
  if (!wants(n.get())) return 0;

  n->watching = true;
  bool known = n->known;
  uint64_t notices = n->dir().notices;
  uint64_t f = flushed;
  proto::WatchReq req;
  req.Dirs.push_back(proto::WatchDir{d, known ? n->d->changed : 0});
  if (known) {
    auto c = std::make_shared<dirCheck>();
    c->since = mono();
    n->d->check = c;
    l.unlock();
    // Once the tasks are ended the call fails at once, here.
    if (!go([this, n, req, f, notices, c] { check(n, req, f, notices, c); }))
      check(n, std::move(req), f, notices, c);
    l.lock();
    if (!waitCheck(l, *c)) return n->gone ? ESTALE : 0;  // the listing held serves meanwhile
    return c->status;
  }
  l.unlock();

  proto::WatchResp resp;
  util::Error e = oneListing(rpc("Watch", req, &resp), resp);

  l.lock();
  n->watching = false;
  cond.notify_all();
  // Removed meanwhile, here or by a reload of its parent: the answer speaks of a folder that is
  // no longer there, and merged it would file its children under it again.
  if (n->gone) return ESTALE;
  if (!e) return took(n.get(), resp.Dirs[0], f, notices);
  conf.log.Logf("drive: directory %llu: %s", static_cast<unsigned long long>(d), e.text().c_str());
  return EIO;
}

void FS::check(nodeRef n, proto::WatchReq req, uint64_t f, uint64_t notices,
               std::shared_ptr<dirCheck> c) {
  proto::WatchResp resp;
  util::Error e = oneListing(rpc1("Watch", req, &resp), resp);
  std::lock_guard<std::mutex> l(mu);
  n->watching = false;
  n->dir().check.reset();
  if (n->gone) {
    // Removed meanwhile, here or by a reload of its parent: the answer speaks of a folder that
    // is no longer there, and merged it would file its children under it again.
    c->status = ESTALE;
  } else if (!e) {
    c->status = took(n.get(), resp.Dirs[0], f, notices);
  } else {
    // The old listing goes on serving; it is asked again after a while.
    n->dir().refreshAt = mono() + kRetryFailed.count();
    c->status = 0;
  }
  c->done = true;
  cond.notify_all();
}

bool FS::waitCheck(std::unique_lock<std::mutex>& l, dirCheck& c) {
  const int64_t until = c.since + checkWait().count();
  const bool real = conf.clock == &util::RealClock();
  while (!c.done && !ended()) {
    const int64_t left = until - mono();
    if (left <= 0) break;
    // A test's clock moves only when the test moves it: look at it again soon.
    cond.wait_for(l, real ? util::Duration(left) : util::Duration(std::chrono::milliseconds(1)));
  }
  return c.done;
}

int FS::took(node* n, const proto::DirSnap& s, uint64_t f, uint64_t notices) {
  dirState& d = n->dir();
  if (!s.Gone) {
    if (s.Unchanged) {
      if (!n->known) {
        // Nothing to keep: the service confirmed a listing this mount does not hold.
        conf.log.Logf("drive: directory %llu: unchanged, but never loaded",
                      static_cast<unsigned long long>(n->ino));
        return EIO;
      }
      d.checkedAt = mono();
      if (d.notices == notices) n->stale = false;
      return 0;
    }
    int h = merge(n, s, f);
    grew();
    d.checkedAt = mono();
    // A listing that kept local differences is not the service's listing at its marker: once
    // they are settled the service's listing may not have moved at all (a refused change, a
    // file that moved elsewhere while it was being written), and an answer that it is unchanged
    // would keep them for good. The next check asks for the whole listing.
    if (h > 0) d.changed = 0;
    if (d.notices == notices && h == 0) {
      n->stale = false;
      return 0;
    }
    n->stale = true;
    d.refreshAt = mono() + kRetryHeld.count();
    return 0;
  }
  if (n->pend >= 1) {
    // The local operations decide; a directory with no listing to serve meanwhile is gone
    // for this operation.
    d.refreshAt = mono() + kRetryHeld.count();
    return n->known ? 0 : ENOENT;
  }
  if (node* p = nodes.find(n->parent);
      p && p != n && p->entry(n->name) == n->ino && !(p->d && p->d->pendNames.count(n->name))) {
    p->d->entries.erase(p->d->entries.find(n->name));
    inval(p->ino, n->name, 0);
  }
  drop(n);
  return ENOENT;
}

bool FS::held(const node* d, std::string_view name, uint64_t f) const {
  if (!d->d) return false;
  if (auto it = d->d->pendNames.find(name); it != d->d->pendNames.end() && it->second >= 1)
    return true;
  auto it = d->d->nameSeq.find(name);
  return it != d->d->nameSeq.end() && it->second > f;
}

bool FS::changedHere(const node* n, uint64_t f) const {
  return n->pend > 0 || n->seq > f || dirty.count(n);
}

void FS::sayEntry(uint64_t dir, std::string_view name, const char* what) {
  // Names are told apart by their first 300 bytes, and shown with the bytes outside printable
  // ASCII escaped: they may hold anything.
  const std::string_view head = name.substr(0, 300);
  if (said.size() >= kSaidMax || !said.emplace(dir, std::string(head)).second) return;
  std::string shown;
  for (unsigned char c : head) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += char(c);
    } else {
      shown += util::Sprintf("\\x%02x", c);
    }
  }
  conf.log.Logf("drive: listing of %llu: entry \"%s\"%s: %s", (unsigned long long)dir,
                shown.c_str(), head.size() < name.size() ? " (cut)" : "", what);
}

int FS::merge(node* D, const proto::DirSnap& s, uint64_t f) {
  nodeRef keepD(D);
  int h = 0;
  dirState& d = D->dir();
  // 1. The directory's own attributes, unless something local is still on its way.
  if (D->pend == 0 && d.pendNames.empty() && f >= D->seq && f >= d.namesSeq) {
    // A folder stays a folder whatever type the answer gives it.
    D->attr = s.Attr;
    D->attr.Mode = (s.Attr.Mode & ~proto::kTypeMask) | D->typ;
    D->ver = s.Ver;
  }
  // 2. The service has seen the local changes up to f.
  std::erase_if(d.nameSeq, [f](const auto& e) { return e.second <= f; });
  // 3.
  d.changed = s.Changed;
  D->known = true;
  bool notify = static_cast<bool>(conf.Notify);
  std::unordered_set<std::string_view> seen;
  seen.reserve(s.Entries.size());
  if (d.entries.empty()) d.entries.reserve(s.Entries.size());

  // 4. Every name the service lists. An entry that cannot be shown is left out, and one with
  // attributes no file can have is shown as a file can be, so that it can be removed.
  for (const proto::Entry& given : s.Entries) {
    if (const char* why = badEntry(given, D->ino)) {
      sayEntry(D->ino, given.Name, why);
      continue;
    }
    std::optional<proto::Entry> shown;
    if (proto::Attr a = given.Attr; showable(a)) {
      sayEntry(D->ino, given.Name, "attributes no file can have, shown as a regular file");
      shown = given;
      shown->Attr = a;
    }
    const proto::Entry& e = shown ? *shown : given;
    const std::string& name = given.Name;  // outlives the loop, as seen needs
    seen.insert(name);
    if (held(D, name, f)) {
      h++;
      continue;
    }
    auto ent = d.entries.find(name);
    uint64_t old = ent == d.entries.end() ? 0 : ent->second;
    node* C = nodes.find(e.Ino);
    bool tell = true;
    nodeRef made;
    if (!C) {
      made = newNode();
      C = made.get();
      C->ino = e.Ino;
      C->typ = e.Attr.Mode & proto::kTypeMask;
      tell = notify;
      if (auto g = ghosts.find(e.Ino); g != ghosts.end()) {
        C->kref = g->second.kref;
        tell = g->second.ver != e.Ver;
        ghosts.erase(g);
        for (auto a = aliases.begin(); a != aliases.end();) {
          if (a->second != e.Ino) {
            ++a;
            continue;
          }
          C->extra().aka.push_back(a->first);
          nodes.put(a->first, C);
          a = aliases.erase(a);
        }
      }
      nodes.put(e.Ino, C);
    }
    if (old != e.Ino) {
      if (node* O = old ? nodes.find(old) : nullptr; O && O->parent == D->ino && O->name == name) {
        if (changedHere(O, f))
          h++;
        else
          drop(O);
      }
      if (ent == d.entries.end())
        d.entries.emplace(name, e.Ino);
      else
        ent->second = e.Ino;
      if (old != 0 || notify) inval(D->ino, name, 0);
    }
    if (changedHere(C, f)) {
      h++;
      continue;
    }
    if (C->gone || (C->d && !C->d->pendNames.empty())) continue;
    // A move made elsewhere is taken over.
    C->parent = D->ino;
    if (C->name != name) C->name = name;
    if (C->ver == e.Ver && C->isDir()) {
      if (!C->known) C->attr = e.Attr;
      continue;
    }
    if (C->ver == e.Ver && C->loaded) {
      if (C->attr == e.Attr) continue;
      // The same version with other attributes: the service kept another mount's content
      // under this mount's version (answered in Over), or a refused change was undone here.
      // Nothing of the file is on its way, so the service's word holds; another size means
      // other content, and the block map is taken too.
      const bool sized = C->attr.Size == e.Attr.Size;
      C->attr = e.Attr;
      if (sized) {
        if (tell) inval(0, "", C->ino);
        continue;
      }
    }
    C->typ = e.Attr.Mode & proto::kTypeMask;
    C->ver = e.Ver;
    if (!e.Target.empty() || C->x) C->extra().target = e.Target;
    if (!(C->isDir() && C->known)) C->attr = e.Attr;
    if (!C->isDir()) {
      if (!e.Blocks.empty() || C->x) {
        nodeExtra& x = C->extra();
        x.blocks.clear();
        for (const proto::Block& b : e.Blocks) {
          auto r = std::make_shared<bref>();
          r->key = b.Key;
          r->off = b.Off;
          r->n = b.Len;
          x.blocks[b.Idx] = std::move(r);
        }
        x.base.reset();
      }
      C->loaded = true;
      C->gen++;
    }
    if (tell) inval(0, "", C->ino);
  }

  // 5. Names the service no longer lists.
  for (auto it = d.entries.begin(); it != d.entries.end();) {
    const std::string& name = it->first;
    if (seen.count(name)) {
      ++it;
      continue;
    }
    if (held(D, name, f)) {
      h++;
      ++it;
      continue;
    }
    if (node* O = nodes.find(it->second); O && O->parent == D->ino && O->name == name) {
      if (changedHere(O, f)) {
        h++;
        ++it;
        continue;
      }
      drop(O);
    }
    inval(D->ino, name, 0);
    it = d.entries.erase(it);
  }
  return h;
}

void FS::poll() {
  for (;;) {
    proto::PollReq req;
    {
      std::lock_guard<std::mutex> l(mu);
      if (closing || ended()) return;
      req.Pos = pos;
    }
    util::Result<std::string> body = post1("Poll", wire::Encode(req), false);
    proto::PollResp r;
    util::Error e = body.err;
    if (!e) e = wire::Decode(body.value, r);
    if (e) {
      if (!pause(kPollPause)) return;
      continue;
    }
    std::lock_guard<std::mutex> l(mu);
    usage = r.Usage;
    pos = r.Pos;
    if (r.Resync) {
      nodes.each([](uint64_t ino, node* n) {
        if (!n->isDir() || ino != n->ino) return;  // each node once, under its own number
        dirState& d = n->dir();
        d.notices++;
        if (n->known) {
          n->stale = true;
          d.refreshAt = 0;
        }
      });
    }
    for (uint64_t i : r.Changed) {
      node* n = nodes.find(i);
      if (!n || !n->isDir()) continue;
      dirState& d = n->dir();
      d.notices++;
      if (n->known) {
        n->stale = true;
        d.refreshAt = 0;
        inval(0, "", i);
      }
    }
  }
}

void FS::inval(uint64_t parent, std::string_view name, uint64_t ino) {
  std::lock_guard<std::mutex> l(imu);
  ivals.push_back(ival{parent, std::string(name), ino});
  if (!ikick) {
    ikick = true;
    icond.notify_one();
  }
}

void FS::invalidate() {
  for (;;) {
    std::vector<ival> batch;
    {
      std::unique_lock<std::mutex> l(imu);
      icond.wait(l, [&] { return ikick || ended(); });
      if (ended()) return;
      ikick = false;
      batch.swap(ivals);
    }
    KernelServer* ks = server.load();
    for (const ival& v : batch) {
      if (conf.Notify) {
        conf.Notify(v.parent, v.name, v.ino);
      } else if (ks) {
        // The kernel's answer does not matter: a name it no longer caches is already dropped.
        if (!v.name.empty())
          ks->EntryNotify(v.parent, v.name);
        else
          ks->InodeNotify(v.ino, 0, 0);
      }
    }
  }
}

void FS::startWatch() {
  onEnd([this] {
    std::lock_guard<std::mutex> l(imu);
    icond.notify_all();
  });
  go([this] { poll(); });
  go([this] { invalidate(); });
}

}  // namespace client
