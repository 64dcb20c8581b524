/*
 * Reads and writes a drive's inode, entry and block rows, with the drive number bound in every
 * statement so that drives in the same tables stay apart. Nothing here opens a transaction, so a
 * caller that changes several rows must hold one for them to land together. Writing nodes, entries
 * or blocks does not advance the parent directory's marker: the caller does that with SetMarker.
 * Snapshot depends on it, since it answers from the marker alone when the watcher already has the
 * current one.
 */
#include "service/tree.h"

#include <unordered_map>

namespace service {

namespace {

// Columns of an inode row, in the order of the SELECTs below, from column `at` on.
void readNode(const db::Query& q, int at, Node& n) {
  // Both SELECTs must list the same thirteen columns in this order: GetNode starts them at 0,
  // Snapshot at 1 because the entry's name comes first.
  n.ino = q.U(at);
  n.attr.Mode = static_cast<uint32_t>(q.U(at + 1));
  n.attr.Uid = static_cast<uint32_t>(q.U(at + 2));
  n.attr.Gid = static_cast<uint32_t>(q.U(at + 3));
  n.attr.Rdev = static_cast<uint32_t>(q.U(at + 4));
  n.attr.Nlink = static_cast<uint32_t>(q.U(at + 5));
  n.attr.Size = q.U(at + 6);
  n.attr.Atime = q.I(at + 7);
  n.attr.Mtime = q.I(at + 8);
  n.attr.Ctime = q.I(at + 9);
  n.ver = q.U(at + 10);
  n.target = q.S(at + 11);
  n.marker = q.U(at + 12);
}

}  // namespace

std::optional<Node> GetNode(db::Conn& c, int64_t drive, uint64_t ino) {
  db::Query q(c,
              "SELECT ino, mode, uid, gid, rdev, nlink, size, atime, mtime, ctime, ver, target, "
              "marker FROM inodes WHERE drive = ? AND ino = ?");
  q.Args(drive, ino);
  if (!q.Next()) return std::nullopt;
  Node n;
  readNode(q, 0, n);
  return n;
}

// Replaces the whole row, marker included, so a copy of the node read before a SetMarker would put
// the old marker back.
void PutNode(db::Conn& c, int64_t drive, const Node& n) {
  db::Query(c,
            "INSERT INTO inodes(drive, ino, mode, uid, gid, rdev, nlink, size, atime, mtime, "
            "ctime, ver, target, marker) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(drive, ino) DO UPDATE SET mode = excluded.mode, uid = excluded.uid, "
            "gid = excluded.gid, rdev = excluded.rdev, nlink = excluded.nlink, "
            "size = excluded.size, atime = excluded.atime, mtime = excluded.mtime, "
            "ctime = excluded.ctime, ver = excluded.ver, target = excluded.target, "
            "marker = excluded.marker")
      .Args(drive, n.ino, n.attr.Mode, n.attr.Uid, n.attr.Gid, n.attr.Rdev, n.attr.Nlink,
            n.attr.Size, n.attr.Atime, n.attr.Mtime, n.attr.Ctime, n.ver, n.target, n.marker)
      .Run();
}

// Leaves the entry that names the inode: without a DeleteEntry, Lookup would still find the name
// while Snapshot's join drops it.
void DeleteNode(db::Conn& c, int64_t drive, uint64_t ino) {
  db::Query(c, "DELETE FROM inodes WHERE drive = ? AND ino = ?").Args(drive, ino).Run();
  db::Query(c, "DELETE FROM blocks WHERE drive = ? AND ino = ?").Args(drive, ino).Run();
}

void SetMarker(db::Conn& c, int64_t drive, uint64_t dir, uint64_t marker) {
  db::Query(c, "UPDATE inodes SET marker = ? WHERE drive = ? AND ino = ?")
      .Args(marker, drive, dir)
      .Run();
}

std::optional<uint64_t> Lookup(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name) {
  db::Query q(c, "SELECT ino FROM entries WHERE drive = ? AND dir = ? AND name = ?");
  q.Args(drive, dir, name);
  if (!q.Next()) return std::nullopt;
  return q.U(0);
}

// One row is enough because a file has a single name; dir keeps its old value when the answer is
// false.
bool ParentOf(db::Conn& c, int64_t drive, uint64_t ino, uint64_t& dir) {
  db::Query q(c, "SELECT dir FROM entries WHERE drive = ? AND ino = ? LIMIT 1");
  q.Args(drive, ino);
  if (!q.Next()) return false;
  dir = q.U(0);
  return true;
}

bool HasEntries(db::Conn& c, int64_t drive, uint64_t dir) {
  db::Query q(c, "SELECT 1 FROM entries WHERE drive = ? AND dir = ? LIMIT 1");
  q.Args(drive, dir);
  return q.Next();
}

// An existing name is pointed at the new ino; the inode it named before keeps its row and blocks
// until DeleteNode.
void PutEntry(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name, uint64_t ino) {
  db::Query(c,
            "INSERT INTO entries(drive, dir, name, ino) VALUES(?, ?, ?, ?) "
            "ON CONFLICT(drive, dir, name) DO UPDATE SET ino = excluded.ino")
      .Args(drive, dir, name, ino)
      .Run();
}

void DeleteEntry(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name) {
  db::Query(c, "DELETE FROM entries WHERE drive = ? AND dir = ? AND name = ?")
      .Args(drive, dir, name)
      .Run();
}

BlockMap GetBlocks(db::Conn& c, int64_t drive, uint64_t ino) {
  BlockMap m;
  db::Query q(c, "SELECT idx, key, off, len FROM blocks WHERE drive = ? AND ino = ?");
  q.Args(drive, ino);
  while (q.Next()) {
    proto::Block b{static_cast<uint32_t>(q.U(0)), q.S(1), q.I(2), static_cast<int32_t>(q.I(3))};
    m[b.Idx] = b;
  }
  return m;
}

// The map in was must equal the stored rows, because only the difference is written. With was
// {0:A, 1:B, 2:C} and now {0:A, 1:D}, row 2 is deleted, row 0 skipped and row 1 overwritten. A
// stored row that neither map mentions would stay.
void PutBlocks(db::Conn& c, int64_t drive, uint64_t ino, const BlockMap& was, const BlockMap& now) {
  for (auto& [idx, b] : was) {
    if (!now.count(idx))
      db::Query(c, "DELETE FROM blocks WHERE drive = ? AND ino = ? AND idx = ?")
          .Args(drive, ino, idx)
          .Run();
  }
  for (auto& [idx, b] : now) {
    auto it = was.find(idx);
    if (it != was.end() && it->second == b) continue;
    db::Query(c,
              "INSERT INTO blocks(drive, ino, idx, key, off, len) VALUES(?, ?, ?, ?, ?, ?) "
              "ON CONFLICT(drive, ino, idx) DO UPDATE SET key = excluded.key, "
              "off = excluded.off, len = excluded.len")
        .Args(drive, ino, idx, b.Key, b.Off, b.Len)
        .Run();
  }
}

uint64_t BlockBytes(const BlockMap& m) {
  uint64_t n = 0;
  // A negative length counts as 0; cast unguarded, it would wrap round to a huge unsigned value.
  for (auto& [idx, b] : m) n += static_cast<uint64_t>(b.Len > 0 ? b.Len : 0);
  return n;
}

// Looks at this drive only, so false says nothing about blocks of other drives.
bool KeyReferenced(db::Conn& c, int64_t drive, const std::string& key) {
  db::Query q(c, "SELECT 1 FROM blocks WHERE drive = ? AND key = ? LIMIT 1");
  q.Args(drive, key);
  return q.Next();
}

proto::DirSnap Snapshot(db::Conn& c, int64_t drive, const proto::WatchDir& w) {
  proto::DirSnap s;
  s.Dir = w.Dir;
  auto d = GetNode(c, drive, w.Dir);
  if (!d || !d->dir()) {
    s.Gone = true;
    return s;
  }
  s.Changed = d->marker;
  // A Have of 0 gets the full listing even when the marker is 0 too. Changed is already set, so
  // the short answer also carries the marker.
  if (w.Have != 0 && w.Have == d->marker) {
    s.Unchanged = true;
    return s;
  }
  s.Attr = d->attr;
  s.Ver = d->ver;
  std::unordered_map<uint64_t, size_t> files;  // inode of a regular file -> its entry
  {
    db::Query q(c,
                "SELECT e.name, i.ino, i.mode, i.uid, i.gid, i.rdev, i.nlink, i.size, i.atime, "
                "i.mtime, i.ctime, i.ver, i.target, i.marker FROM entries e JOIN inodes i "
                "ON i.drive = e.drive AND i.ino = e.ino WHERE e.drive = ? AND e.dir = ?");
    q.Args(drive, w.Dir);
    while (q.Next()) {
      Node n;
      readNode(q, 1, n);
      proto::Entry& e = s.Entries.emplace_back();
      e.Name = q.S(0);
      e.Ino = n.ino;
      e.Attr = n.attr;
      e.Ver = n.ver;
      e.Target = n.target;
      // Keeps a position, not a pointer, because Entries may move its elements as it grows.
      if (n.type() == proto::kReg) files[n.ino] = s.Entries.size() - 1;
    }
  }
  if (files.empty()) return s;
  // Ordered by the entries' key, so that the directory's entries lead the join and each file's
  // blocks are found through its own key: ordered by the blocks' key instead, the engine may
  // walk every block of the drive for each listing.
  db::Query q(c,
              "SELECT b.ino, b.idx, b.key, b.off, b.len FROM entries e JOIN blocks b "
              "ON b.drive = e.drive AND b.ino = e.ino WHERE e.drive = ? AND e.dir = ? "
              "ORDER BY e.name, b.idx");
  q.Args(drive, w.Dir);
  // Rows come by name and then index, so each file's blocks are appended in ascending order. Both
  // queries need the same read snapshot: a file added between them would be skipped here, and a
  // rewritten one would pair old attributes with new blocks.
  while (q.Next()) {
    auto it = files.find(q.U(0));
    if (it == files.end()) continue;
    s.Entries[it->second].Blocks.push_back(
        {static_cast<uint32_t>(q.U(1)), q.S(2), q.I(3), static_cast<int32_t>(q.I(4))});
  }
  return s;
}

}  // namespace service
