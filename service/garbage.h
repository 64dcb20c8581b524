// When an unreferenced object may go. An object that no committed version names may still be
// fetched by a mount that holds an older block map: for the life of a signed URL, plus one
// transfer, plus one held poll before it learns of the new version. So an object is removed
// only when, for at least the grace period, it has been stored, seen unreferenced by the sweep
// and not read.
//
// What was seen is kept in memory: after a restart every object waits one more grace period,
// which only keeps garbage longer. Thread-safe; mu is taken alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "util/clock.h"

namespace service {

class Garbage {
 public:
  explicit Garbage(util::Duration grace) : grace_(grace.count()) {}

  // The longest a mount may still fetch an object of a superseded version: a signed URL's
  // life, one transfer (a mount's overall time-out) and one held poll.
  static util::Duration Needed(util::Duration signTTL, util::Duration pollHold) {
    return signTTL + std::chrono::minutes(5) + pollHold;
  }

  // An object was read (fetched through the proxy or a signed URL) at now.
  void Read(int64_t drive, const std::string& key, int64_t now);
  // The sweep found the object unreferenced at now; true when it may be removed.
  bool Removable(int64_t drive, const std::string& key, int64_t now);
  // The object is referenced again, or gone.
  void Forget(int64_t drive, const std::string& key);
  // Drops what is older than the grace period and no longer matters.
  void Trim(int64_t now);

  // The first sweep that would remove the unreferenced object stored at mtime, by what is known
  // of it: stored, seen unreferenced and unread for the grace period, where an object not seen
  // yet is taken as seen by the first sweep that looks at it. sweep(t) gives the time of the
  // first sweep at or after t.
  int64_t Due(int64_t drive, const std::string& key, int64_t mtime,
              const std::function<int64_t(int64_t)>& sweep) const;
  int64_t grace() const { return grace_; }

 private:
  struct seen {
    int64_t unreferenced = -1;  // first seen unreferenced; -1: not seen
    int64_t read = -1;          // last read
  };
  const int64_t grace_;
  mutable std::mutex mu_;  // guards seen_
  std::map<std::pair<int64_t, std::string>, seen> seen_;
};

}  // namespace service
