// A regular file's content: its block map, loaded from the service, and the three content
// operations the namespace layer calls for the host: read, write and truncate.
//
// A file is a sequence of 16 MiB blocks. A block written here lives in the node's unsent
// buffers until the upload queue takes it; any other block is described by a reference in the
// block map that names the object (and the range inside it) holding its bytes. Bytes below the
// file size that no block holds read as zeros.
//
// Every content operation first checks the node with gov, then takes the file's dmu and, for
// its decisions, mu. Nothing is changed before every fetch has succeeded and gov agreed under
// mu, so a failed operation leaves the file as it was. mu is never held across a service call
// or a fetch.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/fs.h"
#include "objstore/objstore.h"
#include "util/pool.h"

namespace client {

namespace {

constexpr int kBlockShift = 24;
constexpr uint64_t kBlockSize = uint64_t{1} << kBlockShift;  // 16 MiB
constexpr uint64_t kBlockMask = kBlockSize - 1;
constexpr uint64_t kLastBlock = (kMaxFileSize >> kBlockShift) - 1;
// A file whose unsent content reaches this is handed on as a whole.
constexpr int64_t kFlushUnsent = int64_t{64} << 20;
// Set-user-id and set-group-id bits, cleared by a write of anyone but the superuser.
constexpr uint32_t kSetIDs = 06000;

// The block holding byte off of a file; off is below kMaxFileSize, so the index fits 32 bits.
uint32_t blockOf(uint64_t off) { return static_cast<uint32_t>(off >> kBlockShift); }

std::shared_ptr<bref> refOf(const proto::Block& b) {
  auto r = std::make_shared<bref>();
  r->key = b.Key;
  r->off = b.Off;
  r->n = b.Len;
  return r;
}

std::map<uint32_t, std::shared_ptr<bref>> mapOf(const proto::BlocksResp& resp) {
  std::map<uint32_t, std::shared_ptr<bref>> m;
  for (const proto::Block& b : resp.Blocks) m[b.Idx] = refOf(b);
  return m;
}

// Gives an unsent buffer room for n bytes. A small buffer grows to twice its capacity (at
// least n), so that a sequential writer copies each byte a bounded number of times; one that
// reaches the size of a pooled buffer takes room for a whole block at once, a kept buffer when
// the pool has one: a file that large is mostly written in whole blocks, and every doubling on
// the way would copy the block so far into a fresh mapping that is faulted in anew.
void makeRoom(std::string& b, size_t n) {
  if (b.capacity() >= n) return;
  const size_t cap = n >= util::BufferPool::kMin
                         ? size_t(kBlockSize)
                         : std::min<size_t>(std::max(n, 2 * b.capacity()), kBlockSize);
  std::string g = util::Blocks().Take(cap);
  g.append(b);
  util::Blocks().Give(std::move(b));
  b = std::move(g);
}

// Puts m bytes of src at c into an unsent buffer; bytes between its end and c become zeros.
void place(std::string& b, size_t c, const char* src, size_t m) {
  makeRoom(b, c + m);
  if (b.size() <= c) {  // at or past the end: appended, with no zeros written first
    b.resize(c);
    b.append(src, m);
    return;
  }
  if (b.size() < c + m) b.resize(c + m);
  std::memcpy(b.data() + c, src, m);
}

// A content operation's block map: 0, or EIO when it cannot be had (logged when say is set).
int mapFor(FS& fs, node* n, bool say) {
  util::Error e = fs.loadBlocks(n);
  if (!e) return 0;
  if (say)
    fs.conf.log.Logf("drive: blocks of %llu: %s", (unsigned long long)fs.inoOf(n),
                     e.text().c_str());
  return EIO;
}

// A block whose bytes could not be had: logged, EIO.
int unreadable(FS& fs, uint32_t idx, node* n, const util::Error& e) {
  fs.conf.log.Logf("drive: read block %u of %llu: %s", idx, (unsigned long long)fs.inoOf(n),
                   e.text().c_str());
  return EIO;
}

// Whether a content operation may change the node now (under mu, after its fetches): 0, a
// failure status, or kAgain when the table must be brought up to date and the operation
// started again with its locks released.
constexpr int kAgain = -1;
int mayGo(FS& fs, node* n, bool held = false) {
  verdict v = held ? fs.govHeld(n) : fs.gov(n);
  if (v.go()) return 0;
  return v.refresh.empty() ? v.status : kAgain;
}

}  // namespace

uint64_t FS::inoOf(node* n) {
  std::lock_guard<std::mutex> l(mu);
  return n->ino;
}

fileData& FS::content(node* n) {
  std::lock_guard<std::mutex> l(mu);
  nodeExtra& x = n->extra();
  if (!x.file) x.file = std::make_unique<fileData>();
  return *x.file;
}

util::Error FS::loadBlocks(node* n) {
  for (;;) {
    proto::BlocksReq req;
    uint32_t gen;
    {
      std::lock_guard<std::mutex> l(mu);
      if (n->loaded) return {};
      gen = n->gen;
      req.Ino = n->ino;
    }
    proto::BlocksResp resp;
    if (util::Error e = rpc("Blocks", req, &resp)) return e;
    // An answer from before the content changed elsewhere is dropped.
    std::lock_guard<std::mutex> l(mu);
    if (n->gen == gen && !n->loaded) {
      nodeExtra& x = n->extra();
      x.base.reset();
      x.blocks = mapOf(resp);
      n->loaded = true;
    }
  }
}

util::Error FS::relocate(node* n) {
  for (;;) {
    proto::BlocksReq req;
    uint64_t was;
    {
      std::lock_guard<std::mutex> l(mu);
      was = flushed;
      req.Ino = n->ino;
    }
    proto::BlocksResp resp;
    if (util::Error e = rpc("Blocks", req, &resp)) return e;
    std::lock_guard<std::mutex> l(mu);
    auto& blocks = n->extra().blocks;
    // With local changes only the service's own references move.
    if (n->pend >= 1 || dirty.count(n)) {
      for (const proto::Block& b : resp.Blocks) {
        auto it = blocks.find(b.Idx);
        if (it == blocks.end()) continue;
        const bref& r = *it->second;
        if (!r.mem && !r.key.empty() && !r.own) it->second = refOf(b);
      }
      return {};
    }
    // Everything of this node is accepted: the service's map is the whole truth.
    if (was >= n->seq) {
      blocks = mapOf(resp);
      return {};
    }
    // The service has not yet caught up with this node's operations: ask again.
  }
}

std::optional<bref> FS::stored(node* n, uint32_t idx) {
  std::lock_guard<std::mutex> l(mu);
  if (!n->x) return std::nullopt;
  auto it = n->x->blocks.find(idx);
  if (it == n->x->blocks.end()) return std::nullopt;
  return *it->second;
}

void FS::preload(uint64_t parent, std::string_view name) {
  // An open file about to lose its name keeps what it holds: once the service forgets the
  // name, its block map can no longer be had.
  nodeRef n;
  {
    std::lock_guard<std::mutex> l(mu);
    node* d = nodes.find(parent);
    uint64_t i = d ? d->entry(name) : 0;
    node* c = i ? nodes.find(i) : nullptr;
    if (!c || c->typ != proto::kReg || c->opens == 0 || c->loaded) return;
    n = c;
  }
  fileData& f = content(n.get());
  std::unique_lock<std::shared_mutex> dl(f.dmu);
  loadBlocks(n.get()).Ignore();  // a read after the removal tries again
}

int FS::write(node* n, uint64_t off, std::string_view data, uint32_t uid) {
  if (int st = outOfBounds(off, data.size()); st != 0) return st;
  if (data.empty()) return 0;
  throttle();
  fileData& f = content(n);
  const uint64_t end = off + data.size();
  // Counted in 64 bits: a write that ends at kMaxFileSize covers block 2^32-1.
  const uint64_t first = blockOf(off), last = blockOf(end - 1);
  for (;;) {
    if (int st = do_([&] { return gov(n); }); st != 0) return st;
    std::unique_lock<std::shared_mutex> dl(f.dmu);
    if (int st = mapFor(*this, n, true); st != 0) return st;
    // The old content of every block the write covers only in part, read straight into the
    // buffer that becomes the block's unsent one (a pooled buffer, room for the write too).
    std::map<uint32_t, std::string> old;
    auto giveBack = [&] {
      for (auto& [j, b] : old) util::Blocks().Give(std::move(b));
    };
    for (uint64_t j = first; j <= last; j++) {
      if (f.unsent.count(j)) continue;
      const uint64_t from = uint64_t(j) << kBlockShift;
      const uint64_t c = std::max(off, from) - from;
      const uint64_t w = std::min(end, from + kBlockSize) - std::max(off, from);
      std::optional<bref> r = stored(n, j);
      if (!r || (c == 0 && w >= uint64_t(std::max(r->n, 0)))) continue;
      const size_t n0 = size_t(std::max(r->n, 0));  // a bad length is refused by fetchAt
      std::string b;
      makeRoom(b, std::max<size_t>(n0, c + w));
      b.resize(n0);
      util::Result<slice> got = fetchAt(*r, 0, r->n, b.data());
      if (!got.ok()) {
        util::Blocks().Give(std::move(b));
        giveBack();
        return unreadable(*this, j, n, got.err);
      }
      const std::string_view v = got.value.bytes;
      if (!v.empty() && v.data() != b.data()) std::memcpy(b.data(), v.data(), v.size());
      b.resize(v.size());
      old[j] = std::move(b);
    }
    // Nothing is changed before every fetch succeeded and the node is still current.
    std::unique_lock<std::mutex> l(mu);
    if (int st = mayGo(*this, n); st == kAgain) {
      l.unlock();
      giveBack();
      continue;
    } else if (st != 0) {
      l.unlock();
      giveBack();
      return st;
    }
    if (!dirty.count(n)) f.sentSize = n->attr.Size;
    // Each block's buffer: its unsent one, a copy of its old content, or a new one.
    const char* src = data.data();
    for (uint64_t j = first; j <= last; j++) {
      const uint64_t from = uint64_t(j) << kBlockShift;
      const size_t c = size_t(std::max(off, from) - from);
      const size_t m = size_t(std::min(end, from + kBlockSize) - (from + c));
      std::string buf;
      if (auto u = f.unsent.find(j); u != f.unsent.end()) {
        buf = std::move(u->second);
      } else if (auto o = old.find(j); o != old.end()) {
        buf = std::move(o->second);
      }
      f.unsentSize.fetch_sub(int64_t(buf.size()));
      place(buf, c, src, m);
      src += m;
      f.unsentSize.fetch_add(int64_t(buf.size()));
      f.unsent[j] = std::move(buf);
    }
    proto::Attr& a = n->attr;
    if (end > a.Size) a.Size = end;
    a.Mtime = a.Ctime = now();
    if (uid != 0) a.Mode &= ~kSetIDs;
    dirty.insert(n);
    f.fresh = true;
    l.unlock();
    // A writer that goes on where it stopped hands each block it has filled on at once.
    const uint64_t was = f.wrNext;
    f.wrNext = end;
    if (off == was && last != 0) queue(n, false, last);
    // One file holds at most 64 MiB of unsent content.
    const int64_t unsent = f.unsentSize.load();
    dl.unlock();
    if (unsent >= kFlushUnsent) flushContent(n);
    return 0;
  }
}

int FS::read(node* n, uint64_t off, char* buf, size_t len, size_t& got) {
  fileData& f = content(n);
  for (;;) {
    if (int st = do_([&] { return govHeld(n); }); st != 0) return st;
    std::shared_lock<std::shared_mutex> dl(f.dmu);
    if (int st = mapFor(*this, n, true); st != 0) return st;
    uint64_t size = 0;
    int st;
    {
      std::lock_guard<std::mutex> l(mu);
      st = mayGo(*this, n, true);
      // Nothing lies past the largest file size, whatever size the service claims.
      size = std::min(n->attr.Size, kMaxFileSize);
    }
    if (st == kAgain) continue;
    if (st != 0) return st;
    // The bytes up to the size; what no block gives stays zero.
    const uint64_t cnt = off < size ? std::min<uint64_t>(size - off, len) : 0;
    if (cnt == 0) {
      got = 0;
      return 0;
    }
    const uint64_t end = off + cnt;
    readAhead(n, f, blockOf(off), blockOf(end - 1));
    for (uint64_t pos = off; pos < end;) {
      const uint32_t d = blockOf(pos);
      const uint64_t e = pos & kBlockMask;
      const size_t m = size_t(std::min(kBlockSize - e, end - pos));
      char* dst = buf + (pos - off);
      size_t have = 0;
      if (auto u = f.unsent.find(d); u != f.unsent.end()) {
        if (e < u->second.size()) {
          have = std::min(m, size_t(u->second.size() - e));
          std::memcpy(dst, u->second.data() + e, have);
        }
      } else if (std::optional<bref> r = stored(n, d)) {
        util::Result<slice> s = fetchAt(*r, int64_t(e), int64_t(m), dst);
        if (!s.ok() && s.err.Is(objstore::ErrNotFound) && relocate(n).ok()) {
          // The object moved: once more with the service's new reference, if any.
          r = stored(n, d);
          s = r ? fetchAt(*r, int64_t(e), int64_t(m), dst) : util::Result<slice>(slice{});
        }
        if (!s.ok()) return unreadable(*this, d, n, s.err);
        have = std::min(m, s.value.bytes.size());
        if (have > 0 && s.value.bytes.data() != dst) std::memcpy(dst, s.value.bytes.data(), have);
      }
      std::memset(dst + have, 0, m - have);
      pos += m;
    }
    got = size_t(cnt);
    return 0;
  }
}

int FS::truncate(node* n, uint64_t s) {
  if (int st = outOfBounds(s, 0); st != 0) return st;
  fileData& f = content(n);
  const uint64_t b = s & kBlockMask;
  const uint32_t c = blockOf(s);
  for (;;) {
    if (int st = do_([&] { return gov(n); }); st != 0) return st;
    std::unique_lock<std::shared_mutex> dl(f.dmu);
    if (int st = mapFor(*this, n, true); st != 0) return st;
    // The block the new size ends inside keeps its first b bytes.
    std::optional<std::string> cut;
    if (b != 0) {
      if (auto u = f.unsent.find(c); u != f.unsent.end()) {
        if (u->second.size() > b) cut = u->second.substr(0, b);
      } else if (std::optional<bref> r = stored(n, c); r && uint64_t(std::max(r->n, 0)) > b) {
        util::Result<slice> got = fetchAt(*r, 0, r->n);
        if (!got.ok()) return unreadable(*this, c, n, got.err);
        if (got.value.bytes.size() > b) cut = std::string(got.value.bytes.substr(0, b));
      }
    }
    std::lock_guard<std::mutex> l(mu);
    if (int st = mayGo(*this, n); st == kAgain) {
      continue;
    } else if (st != 0) {
      return st;
    }
    if (!dirty.count(n)) f.sentSize = n->attr.Size;
    // Shrinking drops what lies wholly beyond the new size.
    if (s < n->attr.Size) {
      // The first block wholly beyond s; 2^32 (no block) when s lies inside the last one.
      const uint64_t d = (s + kBlockMask) >> kBlockShift;
      for (auto it = d > kLastBlock ? f.unsent.end() : f.unsent.lower_bound(uint32_t(d));
           it != f.unsent.end();) {
        f.unsentSize.fetch_sub(int64_t(it->second.size()));
        it = f.unsent.erase(it);
      }
      nodeExtra& x = n->extra();
      if (!x.base) {
        x.base.emplace();
        for (const auto& [i, r] : x.blocks)
          if (r && !r->own && !r->key.empty()) (*x.base)[i] = *r;
      }
      if (d <= kLastBlock) x.blocks.erase(x.blocks.lower_bound(uint32_t(d)), x.blocks.end());
      if (cut) {
        std::string& u = f.unsent[c];
        f.unsentSize.fetch_add(int64_t(cut->size()) - int64_t(u.size()));
        u = std::move(*cut);
      }
      // A truncation that drops no whole block is told by the size and the cut block alone.
      if (d <= kLastBlock) {
        if (!f.trunc || d < f.truncFrom) f.truncFrom = uint32_t(d);
        if (!f.trunc || s < f.truncSize) f.truncSize = s;
        f.trunc = true;
      }
    }
    // Growing changes only the size: the new range reads as zeros.
    n->attr.Size = s;
    n->attr.Mtime = n->attr.Ctime = now();
    dirty.insert(n);
    f.fresh = true;
    return 0;
  }
}

}  // namespace client
