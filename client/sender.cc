// The commit sender: one task that takes the head of the pending log as a numbered batch,
// journals the cut, stores the batch's inline content as one segment object, sends Commit and
// settles the answer.
//
// States of the sender, as one pass of sendLog sees them:
//
//            entries appear (kick)          interval over, urgent, or 4 MiB pending
//   idle ---------------------------> waiting -------------------------------------> sending
//   (log empty)                    (head held, or its                      (sending > 0: cut,
//     ^                             interval runs)                          segment, Commit)
//     |                                                                              |
//     +------- the log is empty after the batch ------ settled <---------------------+
//                                                   (refusals, renumbering, blocks and bases
//                                                    advanced, entries removed, journaled)
//
// Invariants of a pass, besides those of the log (log.cc):
//  1. Only this task changes `sending`, and only it changes entries below `sending`; it does
//     so under mu (giveBase, the settling).
//  2. A batch that carries an operation is sent only after its cut record is durable (or the
//     journal holds nothing a restart could trust), so a restarted mount sends it again with
//     the same number and nonce.
//  3. `batch` grows by one for every batch that carries an operation; a batch sent again, and
//     one of void entries only, keep the number.
//  4. mu is held while the batch is built and while the answer is settled, never across the
//     cut, the segment, the service call, the cache or the conflict log.
//  5. A batch whose call the ending of the mount cut short is left in the log and the journal
//     untouched: neither accepted nor refused.

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "client/cache.h"
#include "client/fs.h"
#include "client/journal.h"
#include "client/log.h"
#include "client/upload.h"
#include "objstore/objstore.h"
#include "proto/segment.h"

namespace client {

namespace {

constexpr util::Duration kCutRetry = std::chrono::seconds(1);
constexpr util::Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr util::Duration kMaxBackoff = std::chrono::seconds(5);
constexpr int kLogEvery = 10;
constexpr int kConflictStatus = 409;

const char* const kResetWhy = "made under a mount number that another mount also has";
const char* const kOverWhy =
    "another mount changed the file meanwhile: the service kept that mount's content and took "
    "this mount's attributes";

uint64_t nonce() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g();
}

// %q of the log lines: the text in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          o += util::Sprintf("\\x%02x", c);
        else
          o += static_cast<char>(c);
    }
  }
  o += '"';
  return o;
}

// Puts an object into the disk cache on a task of its own while the caller goes on; the object
// is there (or given up) once wait returns, at the latest when this ends. Without a task it is
// put at once.
class cachedAside {
 public:
  cachedAside(FS& fs, std::string key, std::string_view bytes) {
    if (!fs.cache || bytes.empty()) return;
    std::shared_ptr<client::cache> c = fs.cache;
    auto put = std::make_shared<std::packaged_task<void()>>(
        [c, key = std::move(key), bytes] { c->put(key, bytes); });
    done_ = put->get_future();
    if (!fs.go([put] { (*put)(); })) (*put)();
  }
  ~cachedAside() { wait(); }
  cachedAside(const cachedAside&) = delete;
  cachedAside& operator=(const cachedAside&) = delete;
  void wait() {
    if (done_.valid()) done_.get();
  }

 private:
  std::future<void> done_;
};

}  // namespace

proto::jrec FS::header() const {
  proto::jrec h;
  h.Kind = proto::kJHeader;
  h.Client = num.load();
  h.Drive = driveID;
  h.Vers = vers;
  h.Flushed = flushed;
  h.Blks = blksMax;
  h.Batch = batch;
  return h;
}

std::vector<proto::jrec> FS::liveRecords() {
  // Keys of blocks that the upload queue has not stored yet; every other key a live entry names
  // is in the store.
  std::unordered_set<std::string> unstored;
  for (const nodeRef& n : dirty) {
    if (!n->x || !n->x->file) continue;
    for (const std::shared_ptr<upl>& u : n->x->file->up)
      for (const std::shared_ptr<ublock>& b : u->blks)
        if (!b->key.empty() && !b->stored) unstored.insert(b->key);
  }
  std::vector<proto::jrec> rs;
  rs.reserve(pending.size());
  std::unordered_set<std::string> marked;
  for (size_t i = 0; i < pending.size(); i++) {
    const pend& p = pending[i];
    proto::jrec r;
    r.Kind = proto::kJOp;
    r.Seq = flushed + i + 1;
    r.Op = jopOf(p.op, p.blks, p.objs, p.voided);
    rs.push_back(std::move(r));
    for (const pblock& b : p.blks) {
      if (b.key.empty() || unstored.count(b.key) || (cache && cache->holds(b.key)) ||
          !marked.insert(b.key).second)
        continue;
      proto::jrec k;
      k.Kind = proto::kJStored;
      k.Key = b.key;
      rs.push_back(std::move(k));
    }
  }
  return rs;
}

void FS::startSender() {
  onEnd([this] {
    std::lock_guard<std::mutex> l(mu);
    kick.notify_all();
  });
  go([this] { sendLog(); });
}

void FS::sendLog() {
  while (!ended()) sendPass();
}

void FS::sendPass() {
  std::unique_lock<std::mutex> l(mu);
  // 1. Nothing to send.
  if (pending.empty()) {
    reset = false;
    waitKick(l, std::nullopt);
    return;
  }
  // 2. The head waits for its blocks, and everything behind it waits with it.
  if (!reset && !redo && pending.front().hold > 0) {
    waitKick(l, std::nullopt);
    return;
  }
  // 3. Let changes gather for the interval, unless someone waits or much is pending.
  int64_t w = mono() - firstAt;
  int64_t interval = conf.Interval.count();
  if (!redo && urgent == 0 && pendBytes < wakeBytes && w < interval) {
    waitKick(l, util::Duration(interval - w));
    return;
  }

  // 4. The batch: c entries from the head.
  size_t c = 0;
  if (reset) {
    c = pending.size();
  } else if (redo) {
    c = std::min(pending.size(), static_cast<size_t>(std::max<int64_t>(redo->n, 0)));
  } else {
    int64_t sum = 0;
    while (c < pending.size() && pending[c].hold == 0) {
      if (c > 0 && sum + pending[c].bytes > batchMax) break;
      sum += pending[c].bytes;
      c++;
    }
  }
  sending = static_cast<int64_t>(c);

  // 5. The entries that travel: all but the void ones.
  std::vector<size_t> at;
  for (size_t i = 0; i < c; i++)
    if (!pending[i].voided) at.push_back(i);
  if (!reset && !redo && !at.empty()) batch++;

  // 6. The request, and the segment's data in the order of the operations and their blocks.
  proto::CommitReq req;
  req.Batch = batch;
  req.Nonce = redo ? redo->nonce : nonce();
  req.LastWins = true;
  auto* rower = dynamic_cast<objstore::Rower*>(conf.Obj.get());
  req.Again = rower && rower->Rows();
  std::string data;
  std::unordered_set<std::string> named;
  for (size_t i : at) {
    pend& p = pending[i];
    p.op.Blocks.clear();
    p.op.Blocks.reserve(p.blks.size());
    for (const pblock& b : p.blks) {
      proto::Block& o = p.op.Blocks.emplace_back();
      o.Idx = b.idx;
      if (!b.key.empty()) {
        o.Key = b.key;
        o.Len = b.n;
      } else {
        o.Off = static_cast<int64_t>(data.size());
        o.Len = static_cast<int32_t>(b.data.size());
        data += b.data;
      }
    }
    for (const proto::Object& o : p.objs)
      if (named.insert(o.Key).second) req.Objects.push_back(o);
    req.Ops.push_back(p.op);
  }

  // 7.
  const bool wasReset = reset;
  const bool wasRedo = redo.has_value();
  const uint32_t number = num.load();
  l.unlock();

  // 8. The cut reaches stable storage before anything is sent.
  if (!wasReset && !wasRedo && !req.Ops.empty()) {
    while (!j->cut(req.Batch, req.Nonce, static_cast<int64_t>(c)))
      if (!pause(kCutRetry)) return;
  }

  // 9. The segment: the inline data, then the operations without what only the service's
  //    answers added to them.
  std::string seg;
  if (!data.empty() && !wasReset) {
    std::vector<proto::Op> plain = req.Ops;
    for (proto::Op& o : plain) {
      o.HasBase = false;
      o.BaseBlocks.clear();
      o.Strict = false;
    }
    util::Result<std::string> s = proto::EncodeSegment(data, plain);
    if (!s.ok()) {
      conf.log.Logf("drive: encode a segment: %s", s.err.text().c_str());
      std::_Exit(1);
    }
    seg = std::move(s.value);
    req.Seg = proto::SegKey(number, req.Batch);
    req.SegSize = static_cast<int64_t>(seg.size());
  }

  // 10. Send, and answer what the service asks until it settles the batch.
  util::Error err;
  bool segFailed = false;
  proto::CommitResp resp;
  std::optional<cachedAside> segCached;
  if (wasReset) {
    err = util::Error::New(kResetWhy);
  } else {
    if (!seg.empty()) {
      err = put(req.Seg, seg);
      segFailed = static_cast<bool>(err);
    }
    // 13, begun early: once stored, the segment is what the store holds under its key whatever
    // the service answers, so it is written to the disk cache while the service decides, and
    // a waiting fsync does not wait for that write too.
    if (!err) segCached.emplace(*this, req.Seg, seg);
    if (!err && !req.Ops.empty()) err = rpc("Commit", req, &resp);
    std::unordered_set<std::string> tried;
    while (!err) {
      if (!resp.Again.empty())
        err = storeAgain(req, seg, resp.Again, tried);
      else if (!resp.Stale.empty())
        giveBase(req, at, resp.Stale);
      else
        break;
      if (err) break;
      resp = proto::CommitResp{};
      err = rpc("Commit", req, &resp);
    }
  }
  // The mount ends: the batch stays in the log and the journal for the next start.
  if (err && ended()) return;

  // 11. Another mount has this mount's number.
  const rpcError* re = err.As<rpcError>();
  if ((segFailed && !ended()) || (!wasReset && re && re->code == kConflictStatus)) rehello(number);

  // 12. Refusals: the whole batch, or the operations the answer names.
  std::vector<bool> refusedAt(req.Ops.size(), false);
  std::vector<proto::Op> rops;
  std::vector<std::string> whys;
  if (err) {
    conf.log.Logf("drive: batch %llu of %zu ops refused: %s",
                  static_cast<unsigned long long>(req.Batch), c, err.text().c_str());
    for (size_t k = 0; k < req.Ops.size(); k++) {
      refusedAt[k] = true;
      rops.push_back(req.Ops[k]);
      whys.push_back("the service refused the batch: " + err.text());
    }
  } else {
    for (const proto::Refusal& r : resp.Refused) {
      if (r.Op < 0 || static_cast<size_t>(r.Op) >= req.Ops.size()) continue;
      refusedAt[r.Op] = true;
      rops.push_back(req.Ops[r.Op]);
      whys.push_back(r.Why);
    }
  }
  if (!rops.empty()) refused(rops, whys);
  // Changes of content the service answered in Over are lost: the other mount's content
  // stays (16).
  std::vector<proto::Op> overOps;
  if (!err)
    for (int32_t k : resp.Over)
      if (k >= 0 && static_cast<size_t>(k) < req.Ops.size() && !req.Ops[k].IsDir)
        overOps.push_back(req.Ops[k]);
  if (!overOps.empty()) conflictLines(overOps, std::vector<std::string>(overOps.size(), kOverWhy));

  // 13. Every mount reads the segment's blocks by ranges; this one has it at hand before its
  //     blocks point at it.
  if (segCached) segCached->wait();

  l.lock();
  // 14.
  if (!err && !req.Ops.empty()) {
    usage = resp.Usage;
    adopt(req.Ops, resp.Merged, c);
  }

  // 15. The accepted entries' blocks are the service's now.
  std::vector<int64_t> opOf(c, -1);
  for (size_t k = 0; k < at.size(); k++) opOf[at[k]] = static_cast<int64_t>(k);
  for (size_t i = 0; i < c; i++) {
    pend& p = pending[i];
    unhold(p);
    if (p.voided || opOf[i] < 0 || refusedAt[opOf[i]]) continue;
    const proto::Op& sent = req.Ops[opOf[i]];
    for (size_t m = 0; m < p.blks.size(); m++) {
      const std::shared_ptr<bref>& r = p.blks[m].ref;
      if (!r) continue;
      r->own = false;
      if (p.blks[m].key.empty() && !req.Seg.empty() && m < sent.Blocks.size()) {
        r->key = req.Seg;
        r->off = sent.Blocks[m].Off;
        r->n = sent.Blocks[m].Len;
        r->mem.reset();
      }
    }
    ackBase(p, req.Seg);
  }

  // 16. Another mount's content was kept while this mount's attributes were taken.
  if (!err) {
    for (int32_t k : resp.Over) {
      if (k < 0 || static_cast<size_t>(k) >= req.Ops.size()) continue;
      node* n = nodes.find(req.Ops[k].Ino);
      if (!n || n->isDir()) continue;
      if (!n->over)
        conf.log.Logf(
            "drive: the file %s (inode %llu) was changed by another mount meanwhile; this "
            "mount's attributes of it are the later ones and were taken, its content is the "
            "other mount's",
            quoted(n->name).c_str(), static_cast<unsigned long long>(n->ino));
      n->over = true;
    }
  }

  // 17.
  for (const proto::Op& o : req.Ops) reread(nodes.find(o.Ino));

  // 18. The batch leaves the log.
  sending = 0;
  int64_t bytes = 0;
  for (size_t i = 0; i < c; i++) {
    const pend& p = pending[i];
    if (p.op.Kind == proto::kCreate) pendCreates--;
    pendKeyed -= p.keyed;
    bytes += p.bytes;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(c));
  pendBytes -= bytes;
  flushed += c;
  redo.reset();

  // 19. The journal: a fresh one after a refused log, once the log is empty and the journal
  //     grew, or once it holds much more than the live log (a busy log may never empty, and
  //     every rewrite of a folded entry appends it again); else a note of the progress.
  const int64_t length = j->length();
  if (wasReset) {
    j->begin(header(), liveRecords());
  } else if (pending.empty() && (length > compactAt || j->broken())) {
    j->begin(header(), {});
    compacted = j->length();
  } else if (!pending.empty() && length > std::max(compactAt, compactOver * pendBytes) &&
             length > compactOver / 2 * compacted) {
    j->begin(header(), liveRecords());
    compacted = j->length();
  } else {
    proto::jrec r;
    r.Kind = proto::kJFlushed;
    r.Flushed = flushed;
    r.Batch = req.Batch;
    j->add(r);
  }

  // 20.
  if (!pending.empty()) firstAt = mono();
  checkLog();
  cond.notify_all();
}

util::Error FS::putOnce(const std::string& key, std::string_view data) {
  if (!conf.Obj) return util::Error::New("the mount has no object store");
  traffic.uploading++;
  util::Error e = conf.Obj->Put(key, data);
  traffic.uploading--;
  return e;
}

util::Error FS::put(const std::string& key, std::string_view data) {
  util::Duration back = kFirstBackoff;
  for (int64_t t = 0;; t++) {
    util::Error e = putOnce(key, data);
    if (!e) return e;
    if (e.Is(objstore::ErrExists)) return e;
    if (t % kLogEvery == 0)
      conf.log.Logf("drive: store %s: %s; retrying", key.c_str(), e.text().c_str());
    if (!pause(back)) return ErrEnded;
    traffic.storeRetries++;
    back = std::min(2 * back, kMaxBackoff);
  }
}

util::Error FS::storeAgain(const proto::CommitReq& req, std::string_view seg,
                           const std::vector<std::string>& keys,
                           std::unordered_set<std::string>& tried) {
  for (const std::string& key : keys) {
    // 1. A key asked for again after it was stored again: the service cannot keep it.
    if (!tried.insert(key).second)
      return util::Error::New(
          util::Sprintf("the service has no object %s after it was stored again", key.c_str()));
    // 2. The content: the segment at hand, or a block from the disk or the store.
    std::string bytes;
    if (key == req.Seg && !req.Seg.empty()) {
      bytes = std::string(seg);
    } else {
      auto o = std::find_if(req.Objects.begin(), req.Objects.end(),
                            [&](const proto::Object& x) { return x.Key == key; });
      if (o == req.Objects.end())
        return util::Error::New(util::Sprintf(
            "the service asks for %s again, which the batch does not name", key.c_str()));
      std::optional<std::string> have;
      if (cache) have = cache->read(key, 0, o->Size);
      if (have && static_cast<int64_t>(have->size()) == o->Size) {
        bytes = std::move(*have);
      } else {
        util::Duration back = kFirstBackoff;
        for (;;) {
          util::Result<std::string> g =
              conf.Obj
                  ? conf.Obj->Get(key)
                  : util::Result<std::string>(util::Error::New("the mount has no object store"));
          if (g.ok()) {
            bytes = std::move(g.value);
            break;
          }
          if (g.err.Is(objstore::ErrNotFound))
            return util::Error::New(util::Sprintf(
                "object %s is no longer in the store (it was stored over 6 days before this "
                "commit) and no longer on this disk",
                key.c_str()));
          if (!pause(back)) return ErrEnded;
          back = std::min(2 * back, kMaxBackoff);
        }
      }
    }
    // 3, 4.
    conf.log.Logf("drive: batch %llu: storing %s again: the service no longer has it",
                  static_cast<unsigned long long>(req.Batch), key.c_str());
    if (util::Error e = put(key, bytes)) return e;
  }
  return {};
}

void FS::giveBase(proto::CommitReq& req, const std::vector<size_t>& at,
                  const std::vector<int32_t>& stale) {
  std::lock_guard<std::mutex> l(mu);
  for (int32_t k : stale) {
    if (k < 0 || static_cast<size_t>(k) >= req.Ops.size()) continue;
    // 1.
    proto::Op& op = req.Ops[k];
    node* n = nodes.find(op.Ino);
    const bool known = n && n->x && n->x->base;
    if (op.HasBase || op.Strict || !known) {
      // 2. A second stale answer, or no base to offer: the service decides strictly.
      op.HasBase = false;
      op.BaseBlocks.clear();
      op.Strict = true;
    } else {
      // 3. The file as this mount last knew it from the service.
      op.HasBase = true;
      op.BaseBlocks.clear();
      for (const auto& [idx, r] : *n->x->base)
        op.BaseBlocks.push_back(proto::Block{idx, r.key, r.off, r.n});
      conf.log.Logf(
          "drive: the file %s (inode %llu) was changed by another mount meanwhile; this mount's "
          "change is the later one: the file becomes what this mount has of it",
          quoted(n->name).c_str(), static_cast<unsigned long long>(n->ino));
    }
    // 4. The entry keeps what it was answered, so that a restart sends it the same way.
    pend& p = pending[at[k]];
    p.op.HasBase = op.HasBase;
    p.op.BaseBlocks = op.BaseBlocks;
    p.op.Strict = op.Strict;
    journalEntry(flushed + at[k] + 1, p);
  }
}

void FS::ackBase(const pend& p, const std::string& seg) {
  const proto::Op& op = p.op;
  if (op.IsDir) return;
  if (op.Kind != proto::kCreate && op.Kind != proto::kSetAttr && op.Kind != proto::kWrite) return;
  node* n = nodes.find(op.Ino);
  if (!n || !n->x || !n->x->base) return;
  std::map<uint32_t, bref>& base = *n->x->base;
  if (op.Trunc) base.erase(base.lower_bound(op.TruncFrom), base.end());
  for (const proto::Block& b : op.Blocks) {
    bref r;
    r.key = b.Key.empty() ? seg : b.Key;
    r.off = b.Off;
    r.n = b.Len;
    base[b.Idx] = std::move(r);
  }
}

void FS::reread(node* n) {
  if (!n || n->isDir() || n->pend >= 1 || dirty.count(n)) return;
  if (n->x && n->x->file && (!n->x->file->unsent.empty() || !n->x->file->up.empty())) return;
  if (n->x) n->x->base.reset();
  if (!n->over) return;
  n->over = false;
  n->loaded = false;
  n->gen++;
  // The attributes too are the service's: its listing of the folder brings them.
  markStale(n->parent, true);
  inval(0, "", n->ino);
}

void FS::adopt(const std::vector<proto::Op>& ops, const std::vector<proto::Merge>& merged,
               size_t from) {
  std::unordered_map<uint64_t, uint64_t> moved;
  for (const proto::Merge& m : merged) {
    if (m.Op < 0 || static_cast<size_t>(m.Op) >= ops.size()) continue;
    const proto::Op& op = ops[m.Op];
    if (op.Kind != proto::kCreate || m.Ino == 0 || m.Ino == op.Ino) continue;
    // 1.
    const uint64_t was = op.Ino, now = m.Ino;
    moved[was] = now;
    nodeRef n = nodes.find(was);
    if (!n || n->ino != was) continue;
    nodeRef s = n;  // the node that survives under the new number
    if (node* other = nodes.find(now); !other) {
      // 2. The number is free: the node takes it, with what the host still holds of it.
      nodes.put(now, n.get());
      if (auto g = ghosts.find(now); g != ghosts.end()) {
        n->kref += g->second.kref;
        ghosts.erase(g);
      }
      for (auto it = aliases.begin(); it != aliases.end();) {
        if (it->second != now) {
          ++it;
          continue;
        }
        n->extra().aka.push_back(it->first);
        nodes.put(it->first, n.get());
        it = aliases.erase(it);
      }
    } else {
      // 3. The service already has the node: the created one is merged into it.
      s = other;
      if (n->d) {
        dirState& od = other->dir();
        for (const auto& [name, ino] : n->d->entries) od.entries.try_emplace(name, ino);
        for (const auto& [name, c] : n->d->pendNames) od.pendNames[name] += c;
        for (const auto& [name, q] : n->d->nameSeq) {
          uint64_t& mine = od.nameSeq[name];
          mine = std::max(mine, q);
        }
        od.namesSeq = std::max(od.namesSeq, n->d->namesSeq);
      }
      other->seq = std::max(other->seq, n->seq);
      for (pend& p : pending) {
        for (nodeRef& r : p.nodes) {
          if (r.get() != n.get()) continue;
          r = other;
          n->pend--;
          other->pend++;
        }
        for (nameRef& r : p.names)
          if (r.dir.get() == n.get()) r.dir = other;
      }
      other->opens += n->opens;
      other->kref += n->kref;
      n->opens = 0;
      n->gone = true;
      if (n->d) {
        n->d->entries = {};
        n->d->pendNames = {};
        n->d->nameSeq = {};
      }
      nodes.put(was, other);
    }
    // 4.
    s->ino = now;
    s->extra().aka.push_back(was);
    // 5. The created name now stands for the service's number.
    if (node* p = nodes.find(n->parent); p && p->d) {
      auto it = p->d->entries.find(n->name);
      if (it != p->d->entries.end() && it->second == was) it->second = now;
      markStale(p->ino);
      inval(p->ino, n->name, 0);
    }
    // 6.
    nodes.each([&](uint64_t, node* c) {
      if (c->parent == was) c->parent = now;
    });
    // 7.
    if (s->d) s->d->changed = 0;
    markStale(s->ino);
    inval(0, "", was);
  }
  if (moved.empty()) return;
  // The later entries name the node by its new number; a create keeps the number it made.
  auto map = [&](uint64_t& v) {
    auto it = moved.find(v);
    if (it == moved.end()) return false;
    v = it->second;
    return true;
  };
  for (size_t i = from; i < pending.size(); i++) {
    proto::Op& op = pending[i].op;
    bool changed = map(op.Dir);
    changed = map(op.Dir2) || changed;
    changed = map(op.Replaced) || changed;
    if (op.Kind != proto::kCreate) changed = map(op.Ino) || changed;
    if (changed) journalEntry(flushed + i + 1, pending[i]);
  }
  grew();  // each created node is filed under the service's number beside its own
}

}  // namespace client
