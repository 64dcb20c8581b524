// Entries of the pending-operation log: every change the mount made and the service has not yet
// accepted, oldest first, in the log `pending` of FS. All of it is guarded by the mount lock
// `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/node.h"
#include "proto/records.h"

namespace client {

// One block of content carried by a log entry.
struct pblock {
  uint32_t idx = 0;           // block index in the file
  std::string key;            // "blk/..." when stored as an object of its own; empty when inline
  std::string data;           // inline content; empty for a keyed block
  int32_t n = 0;              // content length
  uint32_t sum = 0;           // CRC-32C of a keyed block's content; 0 for inline ones
  std::shared_ptr<bref> ref;  // the block-map reference this block fills
};

// A directory entry whose pending-name count a log entry holds.
struct nameRef {
  nodeRef dir;
  std::string name;
};

// Accounting size of an entry besides its inline data.
inline constexpr int64_t kPendOverhead = 128;

struct pend {
  proto::Op op;
  std::vector<pblock> blks;
  std::vector<proto::Object> objs;  // objects that must be stored before the commit
  int64_t bytes = 0;                // kPendOverhead plus the inline data of blks
  int64_t keyed = 0;                // sum of n over the keyed blocks
  std::vector<nodeRef> nodes;       // nodes whose `pend` this entry holds
  std::vector<nameRef> names;       // names whose pending count this entry holds
  int64_t hold = 0;                 // keyed blocks not yet stored
  bool voided = false;              // cancelled: keeps its place and number, never sent

  int64_t size() const {
    int64_t s = kPendOverhead;
    for (const pblock& b : blks) s += static_cast<int64_t>(b.data.size());
    return s;
  }
  // Content length of the blocks stored as objects of their own.
  int64_t keyedSize() const {
    int64_t k = 0;
    for (const pblock& b : blks)
      if (!b.key.empty()) k += b.n;
    return k;
  }
};

}  // namespace client
