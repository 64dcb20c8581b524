// The upload queue's records: the units of written content handed to the pending log, their
// blocks, and the upload slots that bound how many blocks travel to the store at once.
//
// A unit (`upl`) is one hand-over of a file's content: the blocks taken out of the file's
// unsent buffers at once, which became (or were folded into) one write entry of the log. A
// block above 1 MiB is keyed: it is stored as an object of its own by an upload task while the
// entry that names it waits (its `hold`); a smaller one travels inline in the commit's segment
// and needs no upload. A unit lives in its file's `up` list (fileData, node.h) from the hand-over
// until every keyed block is stored, or until it is abandoned (`dead`) because the file's
// content is no longer wanted.
//
// A keyed block is, in turn: handed over (content in `buf` and in its block-map reference's
// memory), staged (content on the disk, the reference naming the key), stored (in the store,
// journaled as such). Every field of these records is guarded by the mount lock `mu` of FS;
// upload tasks and the staging step read what they need under mu and do their I/O without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/node.h"
#include "client/pend.h"

namespace client {

// Blocks whose content is longer than this are stored as objects of their own.
inline constexpr int64_t kInlineMax = int64_t{1} << 20;

// One block of a unit.
struct ublock {
  uint32_t idx = 0;  // block index in the file
  int64_t size = 0;  // content length
  // The content while held in memory. A staged block may keep it until its upload has read it
  // (warm), so that the upload need not read the staged file back.
  std::shared_ptr<std::string> buf;
  uint32_t sum = 0;           // CRC-32C of the content; keyed blocks only
  bool staging = false;       // a staging step is writing the block's file right now
  bool staged = false;        // the content is in the cache's staging area
  bool warm = false;          // staged, and buf still held (counted in FS::upWarm)
  std::string key;            // object key; keyed blocks only
  uint32_t num = 0;           // the mount number the key was made under
  bool stored = false;        // needs no more uploading: stored, inline or abandoned
  std::shared_ptr<bref> ref;  // the block-map reference this block fills
};

// One unit of content handed to the log.
struct upl {
  std::vector<std::shared_ptr<ublock>> blks;
  bool trunc = false;      // the unit carries a truncation
  uint32_t truncFrom = 0;  // first block index it dropped
  uint64_t truncSize = 0;  // the size it set
  uint64_t size = 0;       // the file's size when the unit was made
  bool whole = false;      // made by a whole-file flush, not a hand-over of full blocks
  int64_t left = 0;        // keyed blocks not yet stored
  uint64_t seq = 0;        // sequence number of the log entry that carries the blocks
  // The entry the unit was folded into, as it was before (its operation, blocks, objects and
  // hold; no node or name counts); none when the unit made its own entry.
  std::optional<pend> undo;
  bool dead = false;  // abandoned: its uploads stop and count for nothing
};

// The upload slots: at most `n` transfers at once. take waits for a free slot; once the mount
// ends its tasks (wake after `ending` is raised) waiters give up. mu is a leaf.
class slots {
 public:
  explicit slots(int n) : free_(n) {}
  slots(const slots&) = delete;
  slots& operator=(const slots&) = delete;

  // Takes a slot; false, with none taken, once ending is set.
  bool take(const std::atomic<bool>& ending) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ending.load() || free_ > 0; });
    if (ending.load()) return false;
    free_--;
    return true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> l(mu);
      free_++;
    }
    cv.notify_one();
  }
  // Lets the waiters look at `ending` again.
  void wake() {
    { std::lock_guard<std::mutex> l(mu); }
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int free_;
};

}  // namespace client
