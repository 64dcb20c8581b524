// Commit: a numbered batch of changes, applied in order in one transaction.
//
// Each operation is judged alone against the state that the operations before it left:
//   create   the parent must be a directory. A free name takes the operation's inode. A name
//            held by a directory when a directory is made, or by an item of the same kind
//            when a file, link or device is made, is a Merge into that inode (a non-directory
//            takes the operation's content and attributes: the last writer wins). A name held
//            by an item of another kind refuses the operation.
//   remove   removes the entry when it still names Ino (a directory must be empty); a name
//            already gone is done; a name that now names another inode refuses it.
//   rename   moves Ino when the source still names it, replacing the target (a non-empty
//            directory refuses it); a directory cannot move into itself or below itself.
//   attrs,   accepted when Base is the node's version. Otherwise Stale, unless HasBase (the
//   write    file becomes BaseBlocks, then this operation's truncation and blocks) or Strict
//            (the other content and size stay, this operation's attributes are taken, and the
//            index is answered in Over). Whatever is accepted sets the version to New.
// Later operations of the batch see a merged create's inode under the existing number.
//
// A batch whose objects or segment are missing (or of another size) is answered with the
// missing keys in Again and changes nothing when the request allows Again; otherwise every
// operation is refused. A batch with a Stale operation changes nothing either: the caller
// sends it again with bases, under the same number and nonce. Every other answer is stored
// with the batch's client, number and nonce before it is sent; the same batch sent again gets
// that answer, and the same number with another nonce is refused with 409.
#include <algorithm>
#include <cinttypes>

#include "proto/segment.h"
#include "service/answer.h"
#include "service/engine.h"
#include "service/tree.h"
#include "util/log.h"

namespace service {

namespace {

constexpr int64_t kBlockSize = int64_t{1} << 24;

bool validName(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n != "." && n != ".." &&
         n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

std::string humanBytes(uint64_t n) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return std::to_string(n) + " bytes";
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  return util::Sprintf("%.1f %s", v, units[u]);
}

// One batch being judged, inside the write transaction.
class batch {
 public:
  batch(db::Conn& c, Objects& objs, DriveRow& d, const proto::CommitReq& req, int64_t now,
        uint64_t segData, bool haveSeg, std::map<std::string, int64_t> sizes)
      : c_(c),
        objs_(objs),
        d_(d),
        req_(req),
        now_(now),
        segData_(segData),
        haveSeg_(haveSeg),
        sizes_(std::move(sizes)) {}

  void run() {
    for (size_t i = 0; i < req_.Ops.size() && c_.err.ok(); i++) {
      std::string why = judge(static_cast<int32_t>(i), req_.Ops[i]);
      if (!why.empty()) resp.Refused.push_back({static_cast<int32_t>(i), why});
    }
  }

  // Gives each changed directory a new marker and appends the changes to the feed; gives the
  // last feed sequence number (0: nothing changed).
  uint64_t finish() {
    if (feed_.empty() && dirs_.empty()) return 0;
    d_.changes++;
    for (uint64_t dir : dirs_) {
      SetMarker(c_, d_.id, dir, d_.changes);
      feed_.insert(dir);
    }
    PutDriveUsage(c_, d_);
    return Feed::Append(c_, d_.id, feed_, now_);
  }

  proto::CommitResp resp;
  std::vector<int32_t> stale;
  util::Error storeErr;  // the object store failed while the batch was judged

 private:
  uint64_t ino(uint64_t n) const {
    auto it = renum_.find(n);
    return it == renum_.end() ? n : it->second;
  }
  int64_t when(const proto::Op& op) const { return op.Time != 0 ? op.Time : now_; }

  // A directory whose listing changed.
  void listed(uint64_t dir) { dirs_.insert(dir); }
  // A node whose attributes or content changed: it and the listing that shows it.
  void touched(const Node& n) {
    feed_.insert(n.ino);
    if (n.dir()) dirs_.insert(n.ino);
    uint64_t parent;
    if (ParentOf(c_, d_.id, n.ino, parent)) dirs_.insert(parent);
  }

  // The parent's times and link count after an entry of it changed.
  void parentChanged(uint64_t dir, const proto::Op& op, int linkDelta) {
    auto p = GetNode(c_, d_.id, dir);
    if (!p) return;
    p->attr.Nlink = static_cast<uint32_t>(static_cast<int64_t>(p->attr.Nlink) + linkDelta);
    p->attr.Mtime = p->attr.Ctime = when(op);
    PutNode(c_, d_.id, *p);
    listed(dir);
  }

  // Removes a node that lost its only name.
  void drop(const Node& n) {
    BlockMap blocks = GetBlocks(c_, d_.id, n.ino);
    d_.bytes -= std::min(d_.bytes, BlockBytes(blocks));
    if (d_.files > 0) d_.files--;
    DeleteNode(c_, d_.id, n.ino);
    feed_.insert(n.ino);
  }

  // The size of a stored object, or -1 when the store does not have it.
  int64_t objectSize(const std::string& key) {
    auto it = sizes_.find(key);
    if (it != sizes_.end()) return it->second;
    int64_t size = -1;
    if (auto e = objs_.Size(d_.id, key, size); !e.ok()) {
      storeErr = e;  // the batch is not judged on what could not be looked at
      size = -1;
    }
    sizes_[key] = size;
    return size;
  }

  // Lays blocks over m; gives a refusal reason when a block is malformed or its bytes are not
  // where it says. Blocks with an empty key live in the batch's segment.
  std::string overlay(const std::vector<proto::Block>& blocks, bool inlineOK, BlockMap& m) {
    for (proto::Block b : blocks) {
      if (b.Len < 0 || b.Len > kBlockSize || b.Off < 0)
        return "its content is described wrongly (a block of impossible size)";
      if (b.Len == 0) {
        m.erase(b.Idx);
        continue;
      }
      int64_t room;
      if (b.Key.empty()) {
        if (!inlineOK || !haveSeg_) return "its content is in no segment of the batch";
        room = static_cast<int64_t>(segData_);
        b.Key = req_.Seg;
      } else {
        if (!Objects::ValidKey(b.Key)) return "its content names an object that cannot exist";
        room = objectSize(b.Key);
        if (room < 0) return "a part of its content (" + b.Key + ") is not in the store";
      }
      if (b.Off + b.Len > room) return "a part of its content lies beyond the object that holds it";
      m[b.Idx] = b;
    }
    return {};
  }

  std::string overQuota(uint64_t more) const {
    if (d_.quotaBytes == 0 || more == 0 || d_.bytes + more <= d_.quotaBytes) return {};
    uint64_t free = d_.quotaBytes > d_.bytes ? d_.quotaBytes - d_.bytes : 0;
    return "the drive is full: it needs " + humanBytes(more) + " and has " + humanBytes(free) +
           " free of its quota of " + humanBytes(d_.quotaBytes);
  }

  // Applies a new block map and charges its growth; gives a refusal reason or "".
  std::string content(const Node& n, const BlockMap& was, const BlockMap& now) {
    uint64_t before = BlockBytes(was), after = BlockBytes(now);
    if (after > before) {
      if (auto why = overQuota(after - before); !why.empty()) return why;
    }
    d_.bytes = d_.bytes - std::min(d_.bytes, before) + after;
    PutBlocks(c_, d_.id, n.ino, was, now);
    return {};
  }

  // The node's attributes as an operation sets them; type, link count and the sizes that
  // follow from the type are the service's.
  static proto::Attr attrsOf(const Node& n, const proto::Attr& a, bool keepSize) {
    proto::Attr out = a;
    out.Mode = n.type() | (a.Mode & 07777);
    out.Nlink = n.attr.Nlink;
    if (n.dir()) out.Size = 0;
    if (n.type() == proto::kLink) out.Size = n.target.size();
    if (keepSize && n.type() == proto::kReg) out.Size = n.attr.Size;
    return out;
  }

  std::string judge(int32_t i, proto::Op op) {
    op.Dir = ino(op.Dir);
    op.Dir2 = ino(op.Dir2);
    if (op.Kind != proto::kCreate) op.Ino = ino(op.Ino);
    switch (op.Kind) {
      case proto::kCreate:
        return create(i, op);
      case proto::kRemove:
        return remove(op);
      case proto::kRename:
        return rename(op);
      case proto::kSetAttr:
      case proto::kWrite:
        return change(i, op);
      default:
        return "the service does not know this kind of change";
    }
  }

  std::string create(int32_t i, const proto::Op& op) {
    if (!validName(op.Name)) return "its name cannot be used for an item";
    auto parent = GetNode(c_, d_.id, op.Dir);
    if (!parent) return "the folder it was made in no longer exists";
    if (!parent->dir()) return "the place it was made in is not a folder";
    uint32_t type = op.Attr.Mode & proto::kTypeMask;
    if (type == 0) return "it has no kind (file, folder or link)";
    bool isDir = type == proto::kDir;

    if (auto held = Lookup(c_, d_.id, op.Dir, op.Name)) {
      auto n = GetNode(c_, d_.id, *held);
      if (!n) return "its name is held by an item the drive has lost";
      if (n->type() != type)
        return n->dir() ? "a folder of that name was made meanwhile"
                        : "an item of another kind has that name now";
      if (!isDir) {
        // Two mounts made the same file: the later one's content and attributes win.
        BlockMap was = GetBlocks(c_, d_.id, n->ino), now;
        if (auto why = overlay(op.Blocks, true, now); !why.empty()) return why;
        if (auto why = content(*n, was, now); !why.empty()) return why;
        n->target = type == proto::kLink ? op.Target : "";
        n->attr = attrsOf(*n, op.Attr, false);
        n->ver = op.New;
        PutNode(c_, d_.id, *n);
        touched(*n);
      }
      resp.Merged.push_back({i, n->ino});
      if (n->ino != op.Ino) renum_[op.Ino] = n->ino;
      return {};
    }

    if (op.Ino <= 1 || op.Ino >= d_.nextIno) return "its inode number was never given out";
    if (GetNode(c_, d_.id, op.Ino)) return "its inode number belongs to another item";
    if (d_.quotaFiles != 0 && d_.files + 1 > d_.quotaFiles)
      return "the drive holds as many items as its quota allows (" + std::to_string(d_.quotaFiles) +
             ")";
    Node n;
    n.ino = op.Ino;
    n.attr = op.Attr;
    n.attr.Nlink = isDir ? 2 : 1;
    n.target = type == proto::kLink ? op.Target : "";
    n.attr.Size = isDir ? 0 : type == proto::kLink ? n.target.size() : op.Attr.Size;
    n.ver = op.New;
    BlockMap blocks;
    if (type == proto::kReg) {
      if (auto why = overlay(op.Blocks, true, blocks); !why.empty()) return why;
      if (auto why = content(n, {}, blocks); !why.empty()) return why;
    }
    PutNode(c_, d_.id, n);
    PutEntry(c_, d_.id, op.Dir, op.Name, n.ino);
    d_.files++;
    feed_.insert(n.ino);
    if (isDir) listed(n.ino);
    parentChanged(op.Dir, op, isDir ? 1 : 0);
    return {};
  }

  std::string remove(const proto::Op& op) {
    auto held = Lookup(c_, d_.id, op.Dir, op.Name);
    if (!held) return {};  // already gone: done
    if (*held != op.Ino) return "another item has taken its name meanwhile";
    auto n = GetNode(c_, d_.id, op.Ino);
    if (n && n->dir() && HasEntries(c_, d_.id, n->ino))
      return "the folder is not empty: another mount put something in it";
    DeleteEntry(c_, d_.id, op.Dir, op.Name);
    if (n) drop(*n);
    parentChanged(op.Dir, op, n && n->dir() ? -1 : 0);
    return {};
  }

  // True when dir is ino or lies below it.
  bool within(uint64_t dir, uint64_t ino) {
    for (int steps = 0; steps < 1'000'000; steps++) {
      if (dir == ino) return true;
      if (dir == 1 || !ParentOf(c_, d_.id, dir, dir)) return false;
    }
    return true;  // a cycle: refuse rather than make it worse
  }

  std::string rename(const proto::Op& op) {
    if (!validName(op.Name2)) return "its new name cannot be used for an item";
    auto held = Lookup(c_, d_.id, op.Dir, op.Name);
    if (!held || *held != op.Ino) return "it was moved or removed by another mount meanwhile";
    if (op.Dir == op.Dir2 && op.Name == op.Name2) return {};
    auto to = GetNode(c_, d_.id, op.Dir2);
    if (!to) return "the folder it was moved to no longer exists";
    if (!to->dir()) return "the place it was moved to is not a folder";
    auto n = GetNode(c_, d_.id, op.Ino);
    if (!n) return "it was removed by another mount meanwhile";
    if (n->dir() && within(op.Dir2, n->ino))
      return "a folder cannot be moved into itself or into a folder within it";
    int toLinks = 0;
    if (auto target = Lookup(c_, d_.id, op.Dir2, op.Name2)) {
      auto t = GetNode(c_, d_.id, *target);
      if (t && t->dir() && HasEntries(c_, d_.id, t->ino))
        return "the folder it would replace is not empty";
      DeleteEntry(c_, d_.id, op.Dir2, op.Name2);
      if (t) {
        drop(*t);
        if (t->dir()) toLinks--;
      }
    }
    DeleteEntry(c_, d_.id, op.Dir, op.Name);
    PutEntry(c_, d_.id, op.Dir2, op.Name2, n->ino);
    bool moved = n->dir() && op.Dir != op.Dir2;
    parentChanged(op.Dir, op, moved ? -1 : 0);
    if (op.Dir2 != op.Dir || toLinks != 0) parentChanged(op.Dir2, op, toLinks + (moved ? 1 : 0));
    return {};
  }

  std::string change(int32_t i, const proto::Op& op) {
    auto n = GetNode(c_, d_.id, op.Ino);
    if (!n) return "it was removed by another mount meanwhile";
    bool current = op.Base == n->ver;
    if (!current && !op.HasBase && !op.Strict) {
      stale.push_back(i);
      return {};
    }
    bool strict = !current && !op.HasBase;
    if (n->type() == proto::kReg && !strict) {
      BlockMap was = GetBlocks(c_, d_.id, n->ino), now = was;
      if (!current) {
        now.clear();  // the file becomes what the caller last knew of it ...
        if (auto why = overlay(op.BaseBlocks, false, now); !why.empty())
          return "the version it was based on: " + why;
      }
      if (op.Trunc) now.erase(now.lower_bound(op.TruncFrom), now.end());  // ... and its change
      if (auto why = overlay(op.Blocks, true, now); !why.empty()) return why;
      if (auto why = content(*n, was, now); !why.empty()) return why;
    }
    n->attr = attrsOf(*n, op.Attr, strict);
    n->ver = op.New;
    PutNode(c_, d_.id, *n);
    touched(*n);
    if (strict) resp.Over.push_back(i);
    return {};
  }

  db::Conn& c_;
  Objects& objs_;
  DriveRow& d_;
  const proto::CommitReq& req_;
  int64_t now_;
  uint64_t segData_;
  bool haveSeg_;
  std::map<std::string, int64_t> sizes_;  // object key -> size, -1 when absent
  std::map<uint64_t, uint64_t> renum_;    // a merged create's inode -> the existing one
  std::set<uint64_t> feed_;               // inodes whose state changed
  std::set<uint64_t> dirs_;               // directories whose listing changed
};

}  // namespace

Reply Engine::storeDown(const util::Error& e) {
  log_->Logf("serve: commit: %s", e.text().c_str());
  return Reply::Text(503, "commit: the object store cannot be reached now; try again");
}

Reply Engine::Commit(const Caller& c, const proto::CommitReq& req) {
  if (c.client == 0)
    return Reply::Text(401, "unknown client: a commit must carry the number that Hello gave");
  if (!req.Seg.empty()) {
    proto::ParsedKey k;
    if (!proto::ParseKey(req.Seg, k) || !k.seg)
      return Reply::Text(400, "the batch's segment key is not a segment key");
  }
  for (const proto::Object& o : req.Objects)
    if (!Objects::ValidKey(o.Key)) return Reply::Text(400, "the batch names a key that is no key");

  // The segment is read before the write lock; it was stored before the call.
  proto::Segment seg;
  std::string segBytes;
  bool segRead = false;
  auto readSeg = [&] {
    bool found = false;
    segRead = !req.Seg.empty() && objects_->Read(c.drive, req.Seg, segBytes, found).ok() && found &&
              static_cast<int64_t>(segBytes.size()) == req.SegSize &&
              proto::ReadSegment(segBytes, seg).ok();
  };
  readSeg();

  int64_t now = clock_->Now();
  std::lock_guard<std::mutex> l(store_->wmu);
  db::Conn& w = store_->w();
  if (auto e = w.Begin(true); !e.ok()) return failed("commit", e);
  // The drive's row first: on PostgreSQL that locks it, so a batch sent again to another
  // instance meanwhile finds this one's stored answer.
  DriveRow d;
  if (!GetDrive(w, c.drive, d)) {
    w.Rollback();
    return failed("commit", w.err.ok() ? util::Error::New("the drive is gone") : w.err);
  }
  BatchRow done = GetBatch(w, c.drive, c.client, req.Batch);
  if (done.found) {
    w.Rollback();
    if (done.nonce != req.Nonce)
      return Reply::Text(409, util::Sprintf("batch %" PRIu64 " of client %u was committed "
                                            "with another nonce: another mount has this "
                                            "mount's number",
                                            req.Batch, c.client));
    std::string answer;
    if (!UnpackAnswer(done.answer, answer))
      return failed("commit", util::Error::New("a stored answer cannot be read"));
    return Reply{200, std::move(answer), false};
  }

  // Every named object and the segment must be there with their stated sizes.
  std::map<std::string, int64_t> sizes;
  std::vector<std::string> missing;
  if (!req.Seg.empty()) {
    if (!segRead) readSeg();  // it may have been stored while this call waited
    if (!segRead) missing.push_back(req.Seg);
  }
  for (const proto::Object& o : req.Objects) {
    int64_t size = -1;
    if (auto e = objects_->Size(c.drive, o.Key, size); !e.ok()) {
      w.Rollback();
      return storeDown(e);
    }
    sizes[o.Key] = size;
    if (size != o.Size && o.Key != req.Seg &&
        std::find(missing.begin(), missing.end(), o.Key) == missing.end())
      missing.push_back(o.Key);
  }
  if (!missing.empty() && req.Again) {
    w.Rollback();
    proto::CommitResp resp;
    resp.Again = missing;
    resp.Usage = d.usage();
    return Reply::Of(resp);
  }

  batch b(w, *objects_, d, req, now, segRead ? seg.dataLen : 0, segRead, std::move(sizes));
  if (missing.empty()) {
    b.run();
  } else {
    for (size_t i = 0; i < req.Ops.size(); i++)
      b.resp.Refused.push_back({static_cast<int32_t>(i), "the store does not have " + missing[0] +
                                                             ", which the change needs"});
  }
  if (!b.storeErr.ok()) {
    w.Rollback();
    return storeDown(b.storeErr);
  }
  if (!b.stale.empty()) {
    w.Rollback();
    proto::CommitResp resp;
    resp.Stale = b.stale;
    GetDrive(w, c.drive, d);
    resp.Usage = d.usage();
    return Reply::Of(resp);
  }
  uint64_t seq = b.finish();
  b.resp.Usage = d.usage();
  std::string answer = wire::Encode(b.resp);
  PutBatch(w, c.drive, c.client, req.Batch, req.Nonce, PackAnswer(b.resp), now);
  if (auto e = w.Commit(); !e.ok()) return failed("commit", e);
  if (seq != 0) feed_->Grew(c.drive, seq);
  return Reply{200, std::move(answer), false};
}

}  // namespace service
