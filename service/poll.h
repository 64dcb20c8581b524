// The change feed: every committed change appends the inodes whose state changed, numbered by
// one sequence for the whole database. A Poll answers the inodes after the caller's position,
// or holds until a commit of its drive wakes it or the hold ends.
//
// A position is {Epoch: the database's identity, Seq: the last feed row seen, At: the drive's
// ID}. A position of another database or drive, one older than the rows still kept (the floor
// of its drive) or one beyond the newest row cannot be answered exactly and gives Resync with
// the current position.
//
// Thread-safe. `mu` guards the drives' newest sequence numbers, the parked polls' wakers and
// the stopping flag; it is never held across a database read, nor while a waker runs. The
// connection handling arms and cancels wakers under its own lock, which comes before `mu`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "proto/records.h"
#include "service/store.h"
#include "util/clock.h"
#include "util/err.h"

namespace service {

// Inode numbers answered in one Poll at most; the rest follow in the next.
constexpr size_t kPollMax = 10000;

class Feed {
 public:
  explicit Feed(Store& s) : store_(s) {}
  // Reads the newest sequence number of every drive.
  util::Error Load();

  // Appends the changed inodes in the caller's write transaction; gives the last sequence
  // number, or 0 when inos is empty.
  static uint64_t Append(db::Conn& w, int64_t drive, const std::set<uint64_t>& inos, int64_t now);
  // Removes the rows of a drive older than `before` (Unix ns), raising its floor. Under wmu.
  static void Trim(db::Conn& w, int64_t drive, int64_t before);

  // Tells held polls that the drive's feed reached seq (once its transaction committed).
  void Grew(int64_t drive, uint64_t seq);
  // Answers a Poll of the drive, holding up to `hold` while nothing is new. Where the thread's
  // request can park, a poll that would hold parks instead and leaves out as it was; the
  // replay holds only for what is left of the first hold.
  util::Error Poll(int64_t drive, const proto::Pos& pos, util::Duration hold, proto::PollResp& out);
  // Answers held polls at once, and every later one.
  void Stop();

 private:
  // The wakers of the drive's parked polls that are due (the head moved past their position,
  // or the feed stops), taken out of waiters_. Under mu.
  std::vector<std::function<void()>> due(int64_t drive);
  std::vector<std::function<void()>> dueAll();  // of every drive
  // Registers a parked poll at seq; gives its key, or 0 when it is due already.
  uint64_t arm(int64_t drive, uint64_t seq, std::function<void()> wake);
  void cancel(int64_t drive, uint64_t key);

  struct waiter {
    uint64_t seq;  // the position the poll holds at
    std::function<void()> wake;
  };

  Store& store_;
  std::mutex mu;  // guards heads_, waiters_, keys_ and stopping_
  std::condition_variable cond;
  std::map<int64_t, uint64_t> heads_;                      // drive -> its newest sequence number
  std::map<int64_t, std::map<uint64_t, waiter>> waiters_;  // drive -> key -> parked poll
  uint64_t keys_ = 0;                                      // the last key given
  bool stopping_ = false;
};

}  // namespace service
