// Recovery of what the mount before this one left unsent, and the set-aside of a log that
// cannot be sent.
//
// At start New reads the previous journal. When the service gives the mount back the number
// and drive the journal was made under, recover rebuilds the pending log from it before the
// sender starts, and resend, once the sender runs, uploads again the blocks that waited on the
// disk and waits until the log as it stood is committed; an interrupted batch goes first, with
// the number and nonce it was journaled with, so that the service answers it from its stored
// answer when it had applied it. Otherwise the journal is set aside with its blocks.
//
// A recovered entry goes through these states:
//
//   journaled --------------------------------------------> rebuilt, hold 0 (blocks stored)
//       |  keyed block staged on the disk: hold + 1               ^
//       v                                                         | resendBlock stored it
//   rebuilt, hold > 0 ---------------------------------------------+
//       |  block neither staged nor in the store (recover), or
//       |  staged but unreadable (resendBlock)
//       v
//   void: it and the later attribute and write entries of its file (voidFrom), each reported
//   as a refused change
//
// Invariants:
//  1. recover runs before any task of the mount exists; resend runs in New with the sender
//     running, and takes mu only for the accounting of each block.
//  2. A rebuilt entry's hold is the number of its keyed blocks that the cache holds staged and
//     that are not recorded as stored; resendBlock decrements it once per block, only while the
//     mount number is the one noted and the entry is still in the log, not in flight.
//  3. An entry inside a journaled cut (the batch to send again) is never voided because its
//     file lost a block earlier: the service may already have applied that batch, and it must
//     be sent again as it was.
//  4. A set-aside leaves no "log/journal" behind; the blocks it names are synced beside it
//     before the journal is moved, and the directories after.

#include "client/recover.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "client/cache.h"
#include "client/fs.h"
#include "client/log.h"
#include "objstore/objstore.h"
#include "util/crc32c.h"

namespace client {

namespace {

constexpr const char* kJournal = "log/journal";
constexpr util::Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr util::Duration kMaxAskBackoff = std::chrono::seconds(10);
constexpr util::Duration kMaxPutBackoff = std::chrono::seconds(5);
constexpr int64_t kSayEvery =
    60'000'000'000;  // ns between two lines of a store that cannot be asked
constexpr int kLogEvery = 10;

const char* const kLostWhy = "a block of it was lost from this machine's disk before it was stored";

// "sync <path>: <cause>".
util::Error syncErr(std::string_view path, const util::Error& e) {
  return util::Error::Wrap(
      util::Sprintf("sync %.*s: %s", static_cast<int>(path.size()), path.data(), e.text().c_str()),
      e);
}

util::Error syncFile(const util::Dir& d, const std::string& path) {
  if (util::Error e = d.SyncFile(path)) return syncErr(path, e);
  return {};
}

util::Error syncDir(const util::Dir& d, const std::string& path) {
  if (util::Error e = d.SyncDir(path)) return syncErr(path, e);
  return {};
}

bool exists(const util::Dir& d, const std::string& path) { return d.Examine(path).ok(); }

}  // namespace

std::string asideName(std::string_view tag) {
  return std::string(kJournal) + ".unsent-" + std::string(tag);
}

std::string asideBlocks(std::string_view tag) { return asideName(tag) + ".blocks"; }

std::string startTag(const recovered& r) {
  return util::Sprintf("c%u-b%llu-%llu", r.client, static_cast<unsigned long long>(r.batch),
                       static_cast<unsigned long long>(r.flushed));
}

std::unordered_set<std::string> unsentKeys(const recovered& r) {
  std::unordered_set<std::string> keys;
  for (const proto::jop& o : r.ops) {
    if (o.Void) continue;
    for (const proto::jblock& b : o.Blks)
      if (!b.Key.empty() && !r.stored.count(b.Key)) keys.insert(b.Key);
  }
  return keys;
}

util::Error setAsideSynced(const std::string& dir, int64_t drive, const std::string& tag,
                           const std::unordered_set<std::string>& staged, const memBlocks& mem,
                           const std::string& why, const util::SyncFn& sync,
                           const util::Logger& log) {
  // 1.
  auto root = util::Dir::Open(dir);
  if (!root.ok()) return root.err;
  util::Dir& d = root.value;
  d.SetSync(sync);
  const std::string name = asideName(tag);

  // 2. Nothing left to move: an earlier attempt moved the journal, or there was none.
  if (auto info = d.Examine(kJournal); !info.ok()) {
    if (util::Errno(info.err) != ENOENT) return info.err;
    if (exists(d, name)) return syncDir(d, "log");
    return {};
  }

  // 3. The blocks it needs, beside it.
  int kept = 0;
  if (!staged.empty() || !mem.empty()) {
    const std::string blocks = asideBlocks(tag);
    if (util::Error e = d.MakeDir(blocks); e && util::Errno(e) != EEXIST)
      return util::Error::Prefix("a directory for its blocks", e);
    const std::string from = util::Sprintf("objects/d%lld", static_cast<long long>(drive));
    for (const std::string& key : staged) {
      const std::string file = cacheName(key);
      const std::string target = blocks + "/" + file;
      if (util::Error e = d.Rename(from + "/" + file, target); e && !exists(d, target)) {
        if (auto src = d.Examine(from + "/" + file); !src.ok() && util::Errno(src.err) == ENOENT)
          continue;  // gone from the cache and not here: nothing to keep
        return util::Error::Prefix("its block " + file, e);
      }
      if (util::Error e = syncFile(d, target)) return e;
      kept++;
    }
    for (const auto& [key, content] : mem) {
      const std::string file = cacheName(key) + ".mem";
      const std::string target = blocks + "/" + file;
      util::Error e = d.WriteFile(target, content ? *content : std::string());
      if (!e) e = syncFile(d, target);
      if (e) return util::Error::Prefix("its block " + cacheName(key), e);
      kept++;
    }
    if (util::Error e = syncDir(d, blocks)) return e;
    if (!staged.empty()) {
      if (util::Error e = d.SyncDir(from); e && util::Errno(e) != ENOENT) return syncErr(from, e);
    }
    if (util::Error e = syncDir(d, "log")) return e;
  }

  // 4.
  if (util::Error e = d.Rename(kJournal, name)) return e;
  if (util::Error e = syncDir(d, "log")) return e;

  // 5.
  log.Logf(
      "drive: the log of the mount before this one cannot be sent (%s); what it had not sent is "
      "not in the drive. It is kept in %s/%s, with %d of the %zu blocks that waited on the disk",
      why.c_str(), dir.c_str(), name.c_str(), kept, staged.size() + mem.size());
  return {};
}

util::Error setAside(const std::string& dir, int64_t drive, const std::string& tag,
                     const std::unordered_set<std::string>& staged, const memBlocks& mem,
                     const std::string& why, const util::Logger& log) {
  return setAsideSynced(dir, drive, tag, staged, mem, why, util::SyncFn{}, log);
}

// ---- Rebuilding the log --------------------------------------------------------------------

void FS::recover(recovered r) {
  // Without mu: no task of the mount exists yet, and the store may have to be asked at length.
  std::deque<pend> log;
  std::unordered_set<uint64_t> dropped;  // files that lost a change here
  std::vector<proto::Op> lost;           // the changes dropped, for the conflict log
  const size_t keepInCut = r.redo ? static_cast<size_t>(std::max<int64_t>(r.n, 0)) : 0;
  for (size_t i = 0; i < r.ops.size(); i++) {
    proto::jop& o = r.ops[i];
    // 2.1.
    pend p;
    p.op = std::move(o.Op);
    p.objs = std::move(o.Objs);
    p.voided = o.Void;
    // 2.2. A later change of a file that lost one is void, unless the cut to send again has it.
    const bool later = p.op.Kind == proto::kSetAttr || p.op.Kind == proto::kWrite;
    if (!p.voided && !p.op.IsDir && later && dropped.count(p.op.Ino) && i >= keepInCut)
      p.voided = true;
    // 2.3.
    for (proto::jblock& jb : o.Blks) {
      if (p.voided) break;
      pblock b;
      b.idx = jb.Idx;
      b.key = std::move(jb.Key);
      b.data = std::move(jb.Data);
      b.n = jb.N;
      b.sum = jb.Sum;
      b.ref = std::make_shared<bref>();
      const bool stored = b.key.empty() || r.stored.count(b.key);
      const std::string key = b.key;
      const int32_t n = b.n;
      const uint32_t sum = b.sum;
      p.blks.push_back(std::move(b));
      if (stored) continue;
      if (cache && cache->holds(key)) {
        p.hold++;
        continue;
      }
      auto [content, fits] = storedBefore(key, n, sum);
      if (fits) {
        if (cache) cache->put(key, content);
        continue;
      }
      conf.log.Logf(
          "drive: a block of inode %llu that the mount before this one wrote is not on the disk "
          "and not in the store; that change of the file is dropped",
          static_cast<unsigned long long>(p.op.Ino));
      dropped.insert(p.op.Ino);
      lost.push_back(p.op);
      p.voided = true;
    }
    // 2.4.
    if (p.voided) {
      p.hold = 0;
      p.blks.clear();
      p.objs.clear();
    }
    p.bytes = p.size();
    p.keyed = p.keyedSize();
    log.push_back(std::move(p));
  }

  std::vector<proto::jrec> rs;
  size_t entries;
  {
    std::lock_guard<std::mutex> l(mu);
    // 1.
    vers = r.vers;
    blks = r.blks;
    blksMax = r.blks;
    batch = r.batch;
    flushed = r.flushed;
    tail = r.flushed + log.size();
    pending = std::move(log);
    for (const pend& p : pending) {
      pendBytes += p.bytes;
      pendKeyed += p.keyed;
      if (p.op.Kind == proto::kCreate) pendCreates++;
    }
    entries = pending.size();
    // 3. The cut that was about to be sent goes first, as it was.
    if (r.redo) redo = redoBatch{r.nonce, r.n};
    // 4.
    firstAt = mono();
    // 5. The journal anew: the rebuilt entries, the keys already stored, the cut to send again.
    rs = liveRecords();
    if (redo) {
      proto::jrec c;
      c.Kind = proto::kJCut;
      c.Batch = batch;
      c.Nonce = redo->nonce;
      c.N = redo->n;
      rs.push_back(std::move(c));
    }
    j->begin(header(), rs);
    checkLog();
  }
  // 6.
  conf.log.Logf(
      "drive: the mount before this one left %zu changes that the service does not have; they "
      "are sent now",
      entries);
  // A dropped change is not silent: it is a refused change of its file.
  if (!lost.empty()) refused(lost, std::vector<std::string>(lost.size(), kLostWhy));
}

std::pair<std::string, bool> FS::storedBefore(const std::string& key, int32_t n, uint32_t sum) {
  util::Duration back = kFirstBackoff;
  std::optional<int64_t> said;
  for (;;) {
    util::Result<std::string> g =
        conf.Obj ? conf.Obj->Get(key)
                 : util::Result<std::string>(util::Error::New("the mount has no object store"));
    if (g.ok()) {
      const bool fits = static_cast<int64_t>(g.value.size()) == n && util::Crc32c(g.value) == sum;
      return {std::move(g.value), fits};
    }
    if (g.err.Is(objstore::ErrNotFound)) return {{}, false};
    const int64_t t = mono();
    if (!said || t - *said > kSayEvery) {
      said = t;
      conf.log.Logf(
          "drive: a block that the mount before this one wrote is not on the disk, and the store "
          "cannot be asked for it (%s); asked again",
          g.err.text().c_str());
    }
    if (!pause(back)) return {{}, false};
    back = std::min(2 * back, kMaxAskBackoff);
  }
}

// ---- Uploading again -----------------------------------------------------------------------

void FS::resend() {
  // 1.
  struct wait {
    uint64_t seq;
    std::string key;
    uint64_t ino;
  };
  std::vector<wait> waits;
  uint32_t number;
  uint64_t t;
  {
    std::lock_guard<std::mutex> l(mu);
    number = num.load();
    for (size_t i = 0; i < pending.size(); i++) {
      const pend& p = pending[i];
      if (p.hold <= 0) continue;
      for (const pblock& b : p.blks)
        if (!b.key.empty() && cache && cache->holds(b.key))
          waits.push_back(wait{flushed + i + 1, b.key, p.op.Ino});
    }
    t = tail;
  }

  // 2. Workers share the waits one by one; each takes an upload slot per block.
  if (!waits.empty()) {
    std::mutex qmu;  // guards next
    size_t next = 0;
    const size_t n = std::min(waits.size(), static_cast<size_t>(std::max(conf.Uploads, 1)));
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; w++) {
      workers.emplace_back([&] {
        for (;;) {
          const wait* x;
          {
            std::lock_guard<std::mutex> l(qmu);
            if (next == waits.size() || ended()) return;
            x = &waits[next++];
          }
          resendBlock(number, x->seq, x->key, x->ino);
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }

  // 3.
  waitFlushed(t);
}

void FS::resendBlock(uint32_t number, uint64_t seq, const std::string& key, uint64_t ino) {
  // 1. One of the upload slots, shared with the upload queue; given back when done.
  if (!ul.take(ending)) return;
  struct giveBack {
    slots& s;
    ~giveBack() { s.give(); }
  } slot{ul};
  // 2.
  util::Result<std::string> block =
      cache ? cache->stagedBlock(key)
            : util::Result<std::string>(util::Error::New("it is not on the disk"));
  // 3.
  if (block.ok()) {
    util::Duration back = kFirstBackoff;
    for (int64_t t = 0;; t++) {
      if (num.load() != number) return;
      util::Error e = putOnce(key, block.value);
      if (!e) break;
      if (e.Is(objstore::ErrExists)) {
        rehello(number);
        return;
      }
      if (t % kLogEvery == 0)
        conf.log.Logf("drive: store %s: %s; retrying", key.c_str(), e.text().c_str());
      if (!pause(back)) return;
      traffic.storeRetries++;
      back = std::min(2 * back, kMaxPutBackoff);
    }
    proto::jrec s;
    s.Kind = proto::kJStored;
    s.Key = key;
    j->add(s);
    cache->unstage(key, true);
  }

  // 4.
  std::vector<proto::Op> lost;
  {
    std::lock_guard<std::mutex> l(mu);
    if (num.load() != number || seq <= flushed) return;
    const uint64_t pos = seq - flushed - 1;
    if (pos < static_cast<uint64_t>(sending) || pos >= pending.size() || pending[pos].hold <= 0)
      return;
    if (!block.ok()) {
      conf.log.Logf("drive: a block of inode %llu that waited on the disk to be stored is lost: %s",
                    static_cast<unsigned long long>(ino), block.err.text().c_str());
      lost.push_back(pending[pos].op);
      voidFrom(static_cast<size_t>(pos));
    } else if (--pending[pos].hold == 0) {
      if (pos == 0) firstAt = mono();
      wakeSender();
    }
  }
  // The voided change is counted and described as a refused one.
  if (!lost.empty()) refused(lost, {kLostWhy});
}

void FS::voidEntry(size_t i) {
  pend& p = pending[i];
  pendBytes -= p.bytes;
  pendKeyed -= p.keyed;
  p.voided = true;
  p.hold = 0;
  p.blks.clear();
  p.objs.clear();
  p.bytes = p.size();
  p.keyed = p.keyedSize();
  pendBytes += p.bytes;
  pendKeyed += p.keyed;
  journalEntry(flushed + i + 1, p);
}

void FS::voidFrom(size_t pos) {
  const uint64_t ino = pending[pos].op.Ino;
  for (size_t k = pos; k < pending.size(); k++) {
    const pend& p = pending[k];
    if (p.op.Ino != ino || p.voided || p.op.IsDir) continue;
    if (k > pos && p.op.Kind != proto::kSetAttr && p.op.Kind != proto::kWrite) continue;
    voidEntry(k);
  }
  // The count of conflicts grows with the refused change that the caller reports.
  if (pos == 0) firstAt = mono();
  wakeSender();
  checkLog();
}

}  // namespace client
