// The upload queue: written content becomes write entries of the pending log. A block above
// 1 MiB gets a fresh block key, is staged on the disk so that its memory goes early and a
// restart finds it, and is stored as an object of its own by an upload task while the entry
// that names it waits; a smaller block travels inline in the commit's segment.
//
// Content is handed over when a sequential writer moves past a full block (queue without
// whole), when a file is flushed (Flush, Fsync, SetAttr, heavy memory use: flushContent), for
// every dirty file once a second by the content sender, and by FsyncDir and Close
// (flushAllContent).
//
// A unit and its entry, as the upload tasks see them:
//
//   enqueue: entry recorded or folded,      every keyed block stored
//   hold = keyed blocks, unit in `up`  ----------------------------------> drained (off `up`);
//          |                               (hold 0: the sender may take    entry ready
//          | strip / kill                   the entry)
//          v
//   dead: the entry restored from `undo` or made void; later attribute and write entries of the
//   file void too (kill); the uploads stop, their staged copies are dropped
//
// Invariants, under mu:
//  1. While a unit is live, the entry at position seq - flushed - 1 exists and its hold is at
//     least the unit's `left`.
//  2. upBytes is the sum of the sizes of keyed blocks whose upload task has not finished;
//     upMem the part of it that is neither staged nor finished; upWarm the part that is staged
//     and still holds its memory (warm), which the staging step keeps only while upMem + upWarm
//     stays within upMemMax.
//  3. blks <= blksMax, and blksMax is in the journal (kind 4) before a key above the value
//     journaled earlier is made.
//  4. A node is in `dirty` while it has live units or is fresh (which it is while it has unsent
//     content or a pending truncation); drain and kill take it out only when neither holds.
//
// Lock order: the file's dmu, then mu, then the journal's lock. Upload tasks and the staging
// step hold no lock while they transfer or write; the `stored` flag, read under mu, decides
// which side of a race between them keeps or drops the staged copy.

#include "client/upload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/log.h"
#include "objstore/objstore.h"
#include "proto/segment.h"
#include "util/crc32c.h"
#include "util/pool.h"

namespace client {

namespace {

constexpr int kBlockShift = 24;
constexpr int64_t kBlockSize = int64_t{1} << kBlockShift;  // 16 MiB
// Block keys are reserved in the journal this many at a time.
constexpr uint64_t kKeysAhead = 4096;
constexpr util::Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr util::Duration kMaxBackoff = std::chrono::seconds(5);
constexpr int kLogEvery = 10;
constexpr util::Duration kFlushEvery = std::chrono::seconds(1);
constexpr util::Duration kDurableStall = std::chrono::seconds(30);

const char* const kLostWhy = "a block of it was lost from this machine's disk before it was stored";
const util::Error kNoCache = util::Error::New("the mount has no cache folder");

// Cancels an entry in place: it keeps its place and number, carries nothing and waits for
// nothing.
void makeVoid(pend& p) {
  p.voided = true;
  p.hold = 0;
  p.blks.clear();
  p.objs.clear();
}

}  // namespace

// ---- Hand-over --------------------------------------------------------------------------------

void FS::queue(node* n, bool whole, uint32_t below) {
  std::vector<std::shared_ptr<ublock>> bs = enqueue(n, whole, below);
  // A flush stages before it returns, and waits for the staging tasks of the file's earlier
  // blocks, so that the content sender's sync that follows covers all it handed on and a
  // closed file is on the disk even if the process is killed. A sequential writer's blocks are
  // staged by a task of their own while the writer goes on; what waits for it stays counted in
  // upMem, which throttles writers.
  fileData* f;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!n->x || !n->x->file) return;
    f = n->x->file.get();
    if (!whole && bs.empty()) return;
    if (!whole) f->staging++;
  }
  if (!whole) {
    nodeRef keep(n);
    bool started = go([this, keep, f, bs] {
      stage(bs);
      std::lock_guard<std::mutex> l(mu);
      f->staging--;
      cond.notify_all();
    });
    if (!started) {
      std::lock_guard<std::mutex> l(mu);
      f->staging--;
    }
    return;
  }
  stage(bs);
  std::unique_lock<std::mutex> l(mu);
  cond.wait(l, [&] { return f->staging == 0 || ended(); });
}

std::vector<std::shared_ptr<ublock>> FS::enqueue(node* n, bool whole, uint32_t below) {
  std::vector<std::shared_ptr<ublock>> out;
  fileData* f;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!n->x || !n->x->file) return out;
    f = n->x->file.get();
  }
  // The checksums of the blocks that may become objects, taken before mu: the caller holds dmu,
  // so the buffers cannot change meanwhile.
  std::map<uint32_t, uint32_t> sums;
  for (const auto& [i, b] : f->unsent) {
    const bool wanted = whole || (i < below && int64_t(b.size()) == kBlockSize);
    if (wanted && int64_t(b.size()) > kInlineMax) sums[i] = util::Crc32c(b);
  }

  std::vector<std::pair<std::shared_ptr<upl>, std::shared_ptr<ublock>>> tasks;
  {
    std::lock_guard<std::mutex> l(mu);
    // 1. A file whose change was refused keeps nothing of what was written to it.
    if (n->broken) {
      f->unsent.clear();
      f->trunc = false;
      f->fresh = false;
      f->unsentSize.store(0);
      kill(n);
    }
    // 2. A hand-over of full blocks waits while a truncation to inside a block is pending: the
    //    entry that carries it must also carry that block's shortened content.
    if (!dirty.count(n) || n->gone) return out;
    if (!whole && f->trunc && f->truncSize % uint64_t(kBlockSize) != 0) return out;

    // 3.
    std::vector<uint32_t> idxs;
    for (const auto& [i, b] : f->unsent)
      if (whole || (i < below && int64_t(b.size()) == kBlockSize)) idxs.push_back(i);

    // 4. The units, and the blocks moved out of the unsent buffers into the block map.
    auto add = [&](upl& u, uint32_t i) {
      auto it = f->unsent.find(i);
      auto content = util::ShareMutable(std::move(it->second));  // its memory serves the next block
      f->unsent.erase(it);
      f->unsentSize.fetch_sub(int64_t(content->size()));
      auto r = std::make_shared<bref>();
      r->n = int32_t(content->size());
      r->mem = content;
      r->own = true;
      nodeExtra& x = n->extra();
      if (!x.base) {
        x.base.emplace();
        for (const auto& [k, o] : x.blocks)
          if (o && !o->own && !o->key.empty()) (*x.base)[k] = *o;
      }
      x.blocks[i] = r;
      auto b = std::make_shared<ublock>();
      b->idx = i;
      b->size = int64_t(content->size());
      b->buf = std::move(content);
      b->ref = std::move(r);
      u.blks.push_back(std::move(b));
    };
    auto takeTrunc = [&](upl& u) {
      u.trunc = f->trunc;
      u.truncFrom = f->truncFrom;
      u.truncSize = f->truncSize;
      f->trunc = false;
    };
    std::vector<std::shared_ptr<upl>> units;
    if (whole) {
      if (!f->fresh) return out;
      auto u = std::make_shared<upl>();
      u->whole = true;
      u->size = n->attr.Size;
      takeTrunc(*u);
      for (uint32_t i : idxs) add(*u, i);
      f->fresh = false;
      units.push_back(std::move(u));
    } else {
      for (uint32_t i : idxs) {
        auto u = std::make_shared<upl>();
        u->size = n->attr.Size;
        if (units.empty() && f->trunc) takeTrunc(*u);
        add(*u, i);
        units.push_back(std::move(u));
      }
    }

    // 5. One write entry per unit, recorded or folded into the file's newest entry.
    for (const std::shared_ptr<upl>& u : units) {
      pend p;
      p.op.Kind = proto::kWrite;
      p.op.Ino = n->ino;
      p.op.Dir = n->parent;
      p.op.Trunc = u->trunc;
      p.op.TruncFrom = u->truncFrom;
      p.op.Attr = n->attr;
      for (const std::shared_ptr<ublock>& b : u->blks) {
        pblock pb;
        pb.idx = b->idx;
        pb.n = int32_t(b->size);
        pb.ref = b->ref;
        if (b->size > kInlineMax) {
          u->left++;
          if (blks >= blksMax) {
            blksMax = blks + kKeysAhead;
            proto::jrec r;
            r.Kind = proto::kJBlks;
            r.Blks = blksMax;
            j->add(r);
            j->sync();  // a journal that fails is moved aside; the keys stay unique here
          }
          blks++;
          b->num = num.load();
          b->key = proto::BlockKey(b->num, blks);
          upBytes += b->size;
          upMem += b->size;
          p.objs.push_back(proto::Object{b->key, b->size});
          pb.key = b->key;
          pb.sum = b->sum = sums[b->idx];
        } else {
          b->stored = true;
          pb.data = *b->buf;
          b->buf.reset();  // the block map's reference keeps the content until the commit
        }
        p.blks.push_back(std::move(pb));
      }
      // 3. A hand-over of full blocks announces the file only as far as the content it
      //    carries, and never less than was announced before.
      p.op.Attr.Size = u->size;
      if (u->trunc && u->truncSize < f->sentSize) f->sentSize = u->truncSize;
      if (!u->whole) {
        const uint64_t reach = (uint64_t(u->blks.front()->idx) + 1) << kBlockShift;
        p.op.Attr.Size = std::max(f->sentSize, std::min(reach, u->size));
      }
      f->sentSize = p.op.Attr.Size;
      p.hold = u->left;
      // 5, 6. What the entry folded into was, so that abandoning the unit can restore it.
      if (u->left > 0)
        if (const pend* t = foldable(n)) {
          pend undo;
          undo.op = t->op;
          undo.blks = t->blks;
          undo.objs = t->objs;
          undo.hold = t->hold;
          u->undo = std::move(undo);
        }
      if (!fold(n, p)) {
        u->undo.reset();
        p.op.Base = n->ver;
        p.op.New = n->ver = newVer();
        record({n}, std::move(p));
      }
      // 7, 8.
      u->seq = n->lastOp;
      if (u->left > 0) {
        f->up.push_back(u);
        f->upIn++;
        for (const std::shared_ptr<ublock>& b : u->blks)
          if (!b->stored) {
            tasks.emplace_back(u, b);
            out.push_back(b);
          }
      }
    }
    // 6.
    if (f->up.empty() && !f->fresh) dirty.erase(n);
  }
  nodeRef keep(n);
  for (auto& t : tasks) go([this, keep, u = t.first, b = t.second] { upload(keep, u, b); });
  return out;
}

void FS::stage(const std::vector<std::shared_ptr<ublock>>& bs) {
  if (!cache) return;  // without a cache folder every block is stored from memory
  for (const std::shared_ptr<ublock>& b : bs) {
    // 1.
    std::shared_ptr<std::string> buf;
    std::string key;
    uint32_t sum;
    {
      std::lock_guard<std::mutex> l(mu);
      if (b->stored || !b->buf) continue;
      buf = b->buf;
      key = b->key;
      sum = b->sum;
      b->staging = true;
    }
    const bool held = cache->stage(key, *buf, sum);
    // 2. The upload may have finished meanwhile; it then left the cache's copy to this step.
    {
      std::lock_guard<std::mutex> l(mu);
      b->staging = false;
      if (!b->stored) {
        if (!held) continue;  // it stays in memory and is stored from there
        b->staged = true;
        b->ref->key = key;
        b->ref->off = 0;
        b->ref->mem.reset();
        upMem -= b->size;
        // The upload sends from memory rather than reading the file back, as long as what
        // blocks waiting to be stored hold stays within the bound that throttles writers.
        if (upMem + upWarm + b->size <= upMemMax) {
          b->warm = true;
          upWarm += b->size;
        } else {
          b->buf.reset();
        }
        cond.notify_all();
        continue;
      }
    }
    if (held)
      cache->unstage(key, true);
    else
      cache->put(key, *buf);
  }
}

// ---- Upload ---------------------------------------------------------------------------------

void FS::upload(nodeRef n, std::shared_ptr<upl> u, std::shared_ptr<ublock> b) {
  // 1.
  if (!ul.take(ending)) return;
  std::string key;
  uint32_t was;
  {
    std::lock_guard<std::mutex> l(mu);
    key = b->key;
    was = b->num;
  }
  // 2.
  bool slot = true;
  util::Error lost;
  util::Duration back = kFirstBackoff;
  for (int64_t t = 0;;) {
    std::shared_ptr<std::string> buf;
    bool staged;
    {
      std::lock_guard<std::mutex> l(mu);
      if (u->dead || num.load() != was) break;
      buf = b->buf;
      staged = b->staged;
    }
    util::Result<std::string> disk{std::string()};
    const bool fromDisk = staged && !buf;  // a warm block is sent from its memory
    if (fromDisk) {
      disk = cache ? cache->stagedBlock(key) : util::Result<std::string>(kNoCache);
      if (!disk.ok()) {
        lost = disk.err;
        break;
      }
    }
    std::string_view content = fromDisk ? std::string_view(disk.value) : std::string_view(*buf);
    util::Error e = putOnce(key, content);
    if (fromDisk) util::Blocks().Give(std::move(disk.value));  // its memory serves the next block
    if (!e) {
      // 3. The transfer is over: the slot goes to the next block before the disk work here.
      ul.give();
      slot = false;
      bool stop, staging;
      {
        std::lock_guard<std::mutex> l(mu);
        b->stored = true;
        stores++;
        cond.notify_all();
        stop = u->dead || num.load() != was;
        staged = b->staged;
        staging = b->staging;
      }
      if (stop) break;
      proto::jrec r;
      r.Kind = proto::kJStored;
      r.Key = key;
      j->add(r);
      // A staging step still writing the block's file makes that file the cached copy once it
      // sees the block stored; a second write of the same bytes here would only cost the disk.
      if (cache && !staging) {
        if (staged)
          cache->unstage(key, true);
        else
          cache->put(key, content);
      }
      break;
    }
    if (e.Is(objstore::ErrExists)) {
      // Another mount has this mount's number: the new one ends this upload at the next pass.
      rehello(was);
      if (num.load() != was) continue;
    }
    {
      // A block kept in memory for its upload lets go of it once the store fails it: a store
      // that is away may stay away, and the next tries read the staged file.
      std::lock_guard<std::mutex> l(mu);
      if (b->warm) {
        b->warm = false;
        upWarm -= b->size;
        b->buf.reset();
      }
    }
    buf.reset();
    if (t % kLogEvery == 0)
      conf.log.Logf("drive: store %s: %s; retrying", key.c_str(), e.text().c_str());
    if (!pause(back)) break;
    traffic.storeRetries++;
    back = std::min(2 * back, kMaxBackoff);
    t++;
  }
  // 3.
  if (slot) ul.give();
  // The mount ends: what is not stored stays staged and journaled for the next start.
  if (ended()) return;

  // 4.
  if (lost) {
    uint64_t ino, dir;
    {
      std::lock_guard<std::mutex> l(mu);
      ino = n->ino;
      dir = n->parent;
    }
    conf.log.Logf("drive: a block of inode %llu that waited on the disk to be stored is lost: %s",
                  static_cast<unsigned long long>(ino), lost.text().c_str());
    proto::Op op;
    op.Kind = proto::kWrite;
    op.Ino = ino;
    op.Dir = dir;
    refused({op}, {kLostWhy});
  }

  bool drop = false;
  {
    std::lock_guard<std::mutex> l(mu);
    // 5.
    upBytes -= b->size;
    if (!b->staged) upMem -= b->size;
    if (b->warm) {
      upWarm -= b->size;
      b->warm = false;
    }
    cond.notify_all();
    // A lost block is never stored: the file's other uploads stop too, even when the refusal
    // found no node to bring back.
    if ((num.load() != was || lost) && !u->dead) kill(n.get());
    fileData& f = *n->x->file;
    if (u->dead) {
      // 6.
      if (b->staged) {
        if (n->opens > 0)
          f.unnamed.push_back(key);  // open handles may still read it
        else
          drop = true;
      }
      b->buf.reset();
      b->stored = true;
    } else {
      // 7.
      b->buf.reset();
      b->stored = true;
      b->ref->key = key;
      b->ref->off = 0;
      b->ref->mem.reset();
      u->left--;
      if (u->seq > flushed && u->seq - flushed - 1 < pending.size()) {
        const size_t p = u->seq - flushed - 1;
        pend& e = pending[p];
        if (e.hold > 0 && --e.hold == 0) {
          if (p == 0) firstAt = mono();
          wakeSender();
        }
      }
      drain(n.get());
    }
  }
  if (drop && cache) cache->unstage(key, false);
}

// ---- Draining and abandoning ------------------------------------------------------------------

void FS::drain(node* n) {
  fileData& f = *n->x->file;
  while (!f.up.empty()) {
    if (f.up.front()->left > 0) {
      cond.notify_all();
      return;
    }
    f.up.pop_front();
    f.upOut++;
  }
  if (!f.fresh) dirty.erase(n);
  cond.notify_all();
}

int64_t FS::strip(upl& u) {
  // 1.
  if (u.dead) return -1;
  u.dead = true;
  // 2. An entry the sender has taken, or that has left the log, stays as it is.
  if (u.seq <= flushed) return -1;
  const uint64_t p = u.seq - flushed - 1;
  if (p < uint64_t(sending) || p >= pending.size()) return -1;
  // 3.
  pend& e = pending[p];
  pendBytes -= e.bytes;
  pendKeyed -= e.keyed;
  const bool restored = u.undo.has_value();
  if (restored) {
    e.op = u.undo->op;
    e.blks = u.undo->blks;
    e.objs = u.undo->objs;
    e.hold = u.undo->hold;
  } else {
    makeVoid(e);
  }
  // 4.
  e.bytes = e.size();
  e.keyed = e.keyedSize();
  pendBytes += e.bytes;
  pendKeyed += e.keyed;
  journalEntry(u.seq, e);
  // 5.
  if (p == 0) firstAt = mono();
  wakeSender();
  // 6.
  return restored ? -1 : int64_t(p);
}

void FS::kill(node* n) {
  fileData* f = n->x && n->x->file ? n->x->file.get() : nullptr;
  // 1.
  std::optional<size_t> first, voided;
  auto lower = [](std::optional<size_t>& v, size_t p) {
    if (!v || p < *v) v = p;
  };
  if (f)
    for (const std::shared_ptr<upl>& u : f->up) {
      if (!u->dead && u->seq > flushed) {
        const uint64_t p = u->seq - flushed - 1;
        if (p >= uint64_t(sending) && p < pending.size()) lower(first, p);
      }
      if (int64_t p = strip(*u); p >= 0) lower(voided, size_t(p));
    }
  // 2. What the file's later changes of attributes and content built on is gone with it.
  if (first) {
    for (size_t i = *first + 1; i < pending.size(); i++) {
      pend& e = pending[i];
      const uint8_t k = e.op.Kind;
      if (e.op.Ino != n->ino || e.voided || e.op.IsDir ||
          (k != proto::kSetAttr && k != proto::kWrite))
        continue;
      voidEntry(i);
      lower(voided, i);
    }
    wakeSender();
  }
  // 3. The node's version is the one the service still has.
  if (voided) n->ver = pending[*voided].op.Base;
  // 4.
  if (f) {
    f->upOut += f->up.size();
    f->up.clear();
  }
  if (!f || !f->fresh) dirty.erase(n);
  cond.notify_all();
  checkLog();
}

// ---- Flushing ---------------------------------------------------------------------------------

void FS::flushContent(node* n) {
  fileData* f;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!n->x || !n->x->file) return;  // never written or truncated: nothing to hand on
    f = n->x->file.get();
  }
  std::unique_lock<std::shared_mutex> dl(f->dmu);
  queue(n, true, 0);
}

int FS::durable(node* n) {
  const int64_t stall =
      conf.DurableStall.count() > 0 ? conf.DurableStall.count() : kDurableStall.count();
  std::unique_lock<std::mutex> l(mu);
  // The sender hurries while a caller waits for a commit, as in waitFlushed.
  bool hurried = false;
  auto done = [&](int rc) {
    if (hurried) urgent--;
    return rc;
  };
  uint64_t seen = 0;
  int64_t since = mono();
  for (bool first = true;; first = false) {
    if (n->broken) return done(EIO);
    // Without a cache folder nothing is durable on this machine, by the mount's choice; once
    // the mount ends, what is not stored stays staged and journaled, or is lost.
    if (!cache || ended()) return done(0);
    bool mem = false;
    if (n->x && n->x->file)
      for (const std::shared_ptr<upl>& u : n->x->file->up)
        if (!u->dead)
          for (const std::shared_ptr<ublock>& b : u->blks)
            if (!b->key.empty() && !b->stored && !b->staged) mem = true;
    const util::Error jerr = j->why();
    if (jerr ? flushed >= n->seq : !mem) return done(0);
    if (jerr && !hurried) {
      hurried = true;
      urgent++;
      wakeSender();
    }
    const uint64_t progress = stores + flushed;
    if (first || progress != seen) {
      seen = progress;
      since = mono();
    } else if (mono() - since >= stall) {
      const std::string refused = cache ? cache->status().Refused : std::string();
      const bool full = (jerr && util::Errno(jerr) == ENOSPC) || !refused.empty();
      const std::string why =
          jerr ? "the log on the disk cannot be written: " + jerr.text() : refused;
      conf.log.Logf(
          "drive: a close or fsync of inode %llu fails (%s): it is not on the disk "
          "and %lld s went by without a block stored or a change accepted; %s",
          static_cast<unsigned long long>(n->ino), full ? "ENOSPC" : "EIO",
          static_cast<long long>(stall / 1000000000), why.c_str());
      return done(full ? ENOSPC : EIO);
    }
    // The wait is in real time; a test's clock is looked at again soon rather than slept on.
    cond.wait_for(l, conf.clock == &util::RealClock() ? std::chrono::milliseconds(100)
                                                      : std::chrono::milliseconds(1));
  }
}

void FS::flushAllContent() {
  std::vector<nodeRef> ns;
  {
    std::lock_guard<std::mutex> l(mu);
    ns.assign(dirty.begin(), dirty.end());
  }
  for (const nodeRef& n : ns) flushContent(n.get());
}

void FS::startContent() {
  go([this] { sendContent(); });
}

void FS::sendContent() {
  int64_t next = mono() + kFlushEvery.count();
  for (;;) {
    if (!tickAt(next)) return;
    contentTick();
    // A ticker: a turn that took longer than the period is followed by the next at once.
    next = std::max(next + kFlushEvery.count(), mono());
  }
}

void FS::contentTick() {
  flushAllContent();
  // The journal names staged blocks: it reaches the disk only after they did.
  if (!cache || cache->syncStaged()) j->sync();
}

}  // namespace client
