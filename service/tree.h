// The rows of a drive's namespace: inodes with their attributes, versions, link targets and
// change markers; directory entries; block maps. Used by the commit rules (service/commit.h)
// inside their write transaction, and by Watch and Blocks inside a read snapshot.
//
// A directory's change marker changes whenever its listing as Watch would answer it changes:
// a name added, removed or moved, or the attributes, version or blocks of an entry. A file
// has exactly one name (no hard links), so its entry gives its parent directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/records.h"
#include "service/db.h"

namespace service {

struct Node {
  uint64_t ino = 0;
  proto::Attr attr;
  uint64_t ver = 0;
  std::string target;
  uint64_t marker = 0;  // directories: the listing's change marker
  uint32_t type() const { return attr.Mode & proto::kTypeMask; }
  bool dir() const { return type() == proto::kDir; }
};

// A block map: block index to where its bytes are.
using BlockMap = std::map<uint32_t, proto::Block>;

std::optional<Node> GetNode(db::Conn& c, int64_t drive, uint64_t ino);
void PutNode(db::Conn& c, int64_t drive, const Node& n);    // inserts or replaces
void DeleteNode(db::Conn& c, int64_t drive, uint64_t ino);  // with its blocks
void SetMarker(db::Conn& c, int64_t drive, uint64_t dir, uint64_t marker);

std::optional<uint64_t> Lookup(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name);
// The directory whose entry names ino; false for the root and for inodes without a name.
bool ParentOf(db::Conn& c, int64_t drive, uint64_t ino, uint64_t& dir);
bool HasEntries(db::Conn& c, int64_t drive, uint64_t dir);
void PutEntry(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name, uint64_t ino);
void DeleteEntry(db::Conn& c, int64_t drive, uint64_t dir, const std::string& name);

BlockMap GetBlocks(db::Conn& c, int64_t drive, uint64_t ino);
// Writes `now` in place of `was` (both the whole map of ino), touching only changed rows.
void PutBlocks(db::Conn& c, int64_t drive, uint64_t ino, const BlockMap& was, const BlockMap& now);
// Sum of the blocks' lengths: what the file costs against the byte quota.
uint64_t BlockBytes(const BlockMap& m);

// Whether any live file's block names the object key.
bool KeyReferenced(db::Conn& c, int64_t drive, const std::string& key);

// One directory as Watch answers it.
proto::DirSnap Snapshot(db::Conn& c, int64_t drive, const proto::WatchDir& w);

}  // namespace service
