// The mount-number change: another mount turned out to hold this mount's number, so the objects
// and versions made under it may clash with the other mount's. The mount sets aside everything
// it has not yet sent under the old number, greets the service for a new number, and the sender
// refuses the rest of the old log (reset).
//
// A clash is seen by the upload of a block or the resend of a block left by an earlier mount
// (the store holds the key with other content), by the sender storing a segment (the same), or
// by a Commit answered 409. Each of those callers calls rehello with the number it worked under;
// the first one changes the number, every later one finds it changed and returns, and each
// caller then abandons its own work.
//
//   number N -- clash seen under N --> hmu taken, N still current --> greeted: M
//        ^                                                             |
//        |                                       set aside (retried until it succeeds,
//        |                                       mu free between tries)
//        |                                                             v
//   (callers under N return at once)  <------ number M: batch and vers 0, reset when the log
//                                             is not empty (else a new journal), directories
//                                             stale, dirty files with live uploads killed and
//                                             reported
//
// Invariants:
//  1. At most one rehello runs at a time (hmu, taken before mu); it holds hmu across the
//     greeting, which runs without mu.
//  2. num changes only here and in New; a rehello whose number is no longer current changes
//     nothing.
//  3. Until the set-aside has succeeded the mount keeps its old number and sends nothing new
//     under it: every other task that meets the clash waits for hmu.
//  4. The set-aside runs with mu held, so no log entry changes between the collection of its
//     blocks and the move of the journal.

#include <cstdlib>
#include <unordered_set>

#include "client/cache.h"
#include "client/fs.h"
#include "client/recover.h"
#include "objstore/objstore.h"

namespace client {

namespace {

constexpr util::Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr util::Duration kMaxBackoff = std::chrono::seconds(10);
constexpr int64_t kSayEvery = 60'000'000'000;  // ns between two lines of a failing set-aside

const char* const kClashWhy = "another mount has this mount's number";
const char* const kSharedWhy = "made under a mount number that another mount also has";

}  // namespace

void FS::rehello(uint32_t number) {
  // 1.
  std::lock_guard<std::mutex> h(hmu);
  // 2.
  {
    std::lock_guard<std::mutex> l(mu);
    if (num.load() != number) return;
  }
  // 3.
  proto::HelloReq req;
  req.Label = conf.Label;
  req.Client = 0;
  proto::HelloResp resp;
  if (util::Error e = rpc("Hello", req, &resp)) {
    if (ended()) return;  // the mount is ending: no new number is needed
    conf.log.Logf("drive: %s", e.text().c_str());
    std::_Exit(1);
  }
  // 4. (number is the current one, which old equals.)
  const std::string tag =
      util::Sprintf("c%u-%lld", number, static_cast<long long>(conf.clock->Now()));

  // 5. Everything not sent under the old number goes aside with its blocks.
  std::unique_lock<std::mutex> l(mu);
  util::Duration back = kFirstBackoff;
  std::optional<int64_t> said;
  while (!conf.CacheDir.empty()) {
    std::unordered_set<std::string> staged;
    memBlocks mem;
    for (const pend& p : pending)
      for (const pblock& b : p.blks) {
        if (b.key.empty()) continue;
        if (cache && cache->holds(b.key))
          staged.insert(b.key);
        else if (b.ref && b.ref->mem)
          mem[b.key] = b.ref->mem;
      }
    util::Error e = aside(conf.CacheDir, driveID, tag, staged, mem, kClashWhy);
    if (!e) break;
    l.unlock();
    const int64_t t = mono();
    if (!said || t - *said > kSayEvery) {
      said = t;
      conf.log.Logf(
          "drive: another mount has this mount's number, and the log made under it cannot be set "
          "aside (%s); nothing of it is dropped, and nothing more is sent, until it can",
          e.text().c_str());
    }
    if (!pause(back)) return;
    back = std::min(2 * back, kMaxBackoff);
    l.lock();
  }

  // 6.
  conf.log.Logf(
      "drive: another mount had this mount's number %u; it is now %u, and what was not sent is "
      "dropped",
      number, resp.Client);
  // 7.
  num.store(resp.Client);
  old = resp.Client;
  batch = 0;
  vers = 0;
  if (!pending.empty())
    reset = true;
  else
    j->begin(header(), {});
  // 8.
  if (auto* s = dynamic_cast<objstore::ClientSetter*>(conf.Obj.get())) s->SetClient(resp.Client);
  // 9. Every directory is read again from the service.
  std::unordered_set<node*> seen;
  nodes.each([&](uint64_t, node* n) {
    if (!n->known || !seen.insert(n).second) return;
    n->stale = true;
    dirState& d = n->dir();
    d.refreshAt = 0;
    d.notices++;
  });
  // 10. Content still on its way under the old number is given up, and said so.
  std::vector<proto::Op> ops;
  std::vector<nodeRef> files(dirty.begin(), dirty.end());
  for (const nodeRef& n : files) {
    if (!liveUnits(n.get())) continue;
    kill(n.get());
    proto::Op op;
    op.Kind = proto::kWrite;
    op.Ino = n->ino;
    op.Dir = n->parent;
    ops.push_back(std::move(op));
  }
  rehellos++;
  // 11.
  l.unlock();
  if (!ops.empty()) refused(ops, std::vector<std::string>(ops.size(), kSharedWhy));
}

bool FS::liveUnits(node* n) { return n->x && n->x->file && !n->x->file->up.empty(); }

}  // namespace client
