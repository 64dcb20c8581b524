// The pending-operation log: coalescing a change into the newest unsent entry of its file, the
// waits that keep writers and the log in step, and the sender's wake-up.
//
// An entry of the log, by its position against `sending` and its fields:
//
//   record                     hold reaches 0               the sender takes it
//   -------> waiting (hold > 0) ------------> ready (hold 0) -------------------> in flight
//              |                               |   ^  fold, strip, kill,            (position
//              | strip, kill                   |   |  adopt rewrite it in place      < sending)
//              v                               v   |                                    |
//            void (hold 0, no blocks) <--------+---+          the answer settles it     |
//              |                                                                        v
//              +------------ travels with its batch, never sent ------------------> removed
//                                                                              (flushed grows)
//
// Every rewrite of an entry is journaled under its sequence number at once, under mu.
//
// Invariants, under mu (checked by checkLog in debug builds):
//  1. The entry at position i of `pending` has the sequence number flushed + i + 1, and
//     flushed + pending.size() == tail.
//  2. pendBytes, pendKeyed and pendCreates are the sums of bytes, keyed and kind-1 entries over
//     `pending`; each entry's bytes and keyed are those of its blocks.
//  3. 0 <= sending <= pending.size(); nothing but the sender changes an entry below sending.
//  4. A void entry has hold 0, no blocks and no objects.
//  5. A node's lastOp is 0 or a sequence number in (flushed - sending, tail]; fold checks the
//     rest before it trusts it.
//  6. urgent counts the callers inside waitFlushed and is never negative.

#include "client/log.h"

#include <cassert>

#include "client/fs.h"
#include "client/journal.h"

namespace client {

namespace {
// The most inline content an entry may carry for an attribute-only change to fold into it.
constexpr int64_t kFoldInline = 1024;
}  // namespace

pend* FS::foldable(node* n) {
  // The node's newest entry, unsent, not taken by the sender, ready and live.
  uint64_t s = n->lastOp;
  if (s == 0 || s <= flushed) return nullptr;
  uint64_t pos = s - flushed - 1;
  if (pos < static_cast<uint64_t>(sending) || pos >= pending.size()) return nullptr;
  pend& t = pending[pos];
  if (t.op.Ino != n->ino || t.hold != 0 || t.voided) return nullptr;
  return &t;
}

bool FS::fold(node* n, pend& p) {
  // 1. The target.
  pend* target = foldable(n);
  if (!target) return false;
  pend& t = *target;
  const uint64_t s = n->lastOp;
  // An attribute-only change gets an entry of its own rather than rewriting, in the journal, an
  // entry that carries inline content: times set after a file's content was written (as an
  // unpacker does) would otherwise journal that content twice.
  if (p.blks.empty() && !p.op.Trunc && p.objs.empty() && t.size() - kPendOverhead > kFoldInline)
    return false;

  // 2. A truncation drops the target's blocks from its index on. A create carries no
  //    truncation: the file it makes has nothing to drop.
  if (p.op.Trunc) {
    uint32_t from = p.op.TruncFrom;
    std::erase_if(t.blks, [from](const pblock& b) { return b.idx >= from; });
    if (t.op.Kind != proto::kCreate) {
      t.op.TruncFrom = t.op.Trunc ? std::min(t.op.TruncFrom, from) : from;
      t.op.Trunc = true;
    }
  }
  // 3. A block replaces the target's block of the same index and goes to the end.
  for (pblock& b : p.blks) {
    uint32_t idx = b.idx;
    std::erase_if(t.blks, [idx](const pblock& o) { return o.idx == idx; });
    t.blks.push_back(std::move(b));
  }
  // 4.
  t.objs.insert(t.objs.end(), p.objs.begin(), p.objs.end());
  t.op.Attr = p.op.Attr;
  // 5.
  if (t.op.Kind == proto::kSetAttr && (!t.blks.empty() || t.op.Trunc)) t.op.Kind = proto::kWrite;
  // 6.
  pendBytes -= t.bytes;
  pendKeyed -= t.keyed;
  t.bytes = t.size();
  t.keyed = t.keyedSize();
  pendBytes += t.bytes;
  pendKeyed += t.keyed;
  t.hold += p.hold;
  // 7.
  journalEntry(s, t);
  checkLog();
  return true;
}

bool FS::overLimits() {
  if (pendBytes > throttleBytes) return true;
  if (upBytes > conf.UploadWindow) return true;
  if (upMem > upMemMax) return true;
  return !pending.empty() && pending.front().hold == 0 && mono() - firstAt > senderBehind.count();
}

void FS::throttle() {
  std::unique_lock<std::mutex> l(mu);
  if (ended() || !overLimits()) return;
  // The first writer to wait says so, once for the whole wait; the last one to go on says so.
  if (throttled++ == 0) {
    throttledAt = mono();
    conf.log.Logf(
        "drive: writes wait: %lld changes (%lld bytes) are not yet accepted by the service%s",
        (long long)pending.size(), (long long)(pendBytes + upBytes),
        serviceSilent() > 0 ? ", which is not answering" : "");
  }
  cond.wait(l, [this] { return ended() || !overLimits(); });
  if (--throttled == 0)
    conf.log.Logf("drive: writes go on after %.1f s", double(mono() - throttledAt) / 1e9);
}

void FS::waitFlushed(uint64_t t) {
  std::unique_lock<std::mutex> l(mu);
  urgent++;
  wakeSender();
  cond.wait(l, [&] { return flushed >= t || ended(); });
  urgent--;
  assert(urgent >= 0);
}

uint64_t FS::logTail() {
  std::lock_guard<std::mutex> l(mu);
  return tail;
}

void FS::wakeSender() {
  if (kicked) return;  // one signal waits already; this one is dropped
  kicked = true;
  kick.notify_one();
}

void FS::waitKick(std::unique_lock<std::mutex>& l, std::optional<util::Duration> d) {
  auto woken = [this] { return kicked || ended(); };
  if (!d) {
    kick.wait(l, woken);
  } else if (conf.clock == &util::RealClock()) {
    kick.wait_for(l, *d, woken);
  } else {
    // A test's clock moves only when the test moves it: look again soon, by the real clock.
    kick.wait_for(l, std::min<util::Duration>(*d, std::chrono::milliseconds(1)), woken);
  }
  kicked = false;
}

void FS::journalEntry(uint64_t seq, const pend& p) {
  j->op(seq, jopOf(p.op, p.blks, p.objs, p.voided));
}

void FS::unhold(pend& p) {
  for (nodeRef& n : p.nodes) n->pend--;
  for (nameRef& r : p.names) {
    if (!r.dir->d) continue;
    nameMap<int64_t>& names = r.dir->d->pendNames;
    auto it = names.find(r.name);
    if (it == names.end()) continue;
    if (--it->second < 1) names.erase(it);
  }
  p.nodes.clear();
  p.names.clear();
}

void FS::markStale(uint64_t ino, bool relist) {
  node* d = nodes.find(ino);
  if (!d || !d->known) return;
  d->stale = true;
  dirState& ds = d->dir();
  ds.refreshAt = 0;
  ds.notices++;
  if (relist) ds.changed = 0;
}

void FS::checkLog() const {
#ifndef NDEBUG
  assert(flushed + pending.size() == tail);
  assert(sending >= 0 && static_cast<size_t>(sending) <= pending.size());
  assert(urgent >= 0);
  int64_t b = 0, k = 0, c = 0;
  for (const pend& p : pending) {
    assert(p.bytes == p.size());
    assert(p.keyed == p.keyedSize());
    assert(!p.voided || (p.hold == 0 && p.blks.empty() && p.objs.empty()));
    b += p.bytes;
    k += p.keyed;
    if (p.op.Kind == proto::kCreate) c++;
  }
  assert(b == pendBytes && k == pendKeyed && c == pendCreates);
#endif
}

}  // namespace client
