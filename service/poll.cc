/*
 * Keeps each drive's newest feed sequence number in memory, so that a poll can tell without a
 * database read whether to hold. Writers append rows in their transaction and report the number
 * after the commit, which moves the head and frees polls held at the old one, whether they wait on
 * the condition variable or are parked with a waker. The answer itself is then read from the
 * database, not from the heads.
 */
#include "service/poll.h"

#include <algorithm>
#include <chrono>

#include "service/park.h"

namespace service {

namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Call it only after letting go of mu: a waker may need the connection handling's lock, which is
// taken before mu.
void run(const std::vector<std::function<void()>>& wakes) {
  for (const auto& w : wakes) w();
}

}  // namespace

util::Error Feed::Load() {
  auto r = store_.Read();
  std::map<int64_t, uint64_t> heads;
  {
    // The floor counts too, since trimming can remove a drive's last rows: with floor 40 and no
    // rows left the head is 40, not 0.
    db::Query q(*r,
                "SELECT d.id, d.feed_floor, COALESCE((SELECT MAX(seq) FROM feed f "
                "WHERE f.drive = d.id), 0) FROM drives d");
    while (q.Next()) heads[q.I(0)] = std::max(q.U(1), q.U(2));
  }
  if (!r->err.ok()) return r->err;
  std::vector<std::function<void()>> wakes;  // heads that moved meanwhile wake their polls
  {
    std::lock_guard<std::mutex> l(mu);
    heads_ = std::move(heads);
    wakes = dueAll();
  }
  run(wakes);
  cond.notify_all();
  return {};
}

uint64_t Feed::Append(db::Conn& w, int64_t drive, const std::set<uint64_t>& inos, int64_t now) {
  uint64_t last = 0;
  for (uint64_t ino : inos) {
    db::Query q(w, "INSERT INTO feed(drive, ino, at) VALUES(?, ?, ?) RETURNING seq");
    q.Args(drive, ino, now);
    if (q.Next()) last = q.U(0);
    q.Run();
  }
  return last;
}

// Cuts by sequence number, not by time, so that no row above the floor is missing. With rows 5 (at
// 100), 6 (at 90) and 7 (at 120) and `before` 95, the floor becomes 6 and row 5 goes too.
void Feed::Trim(db::Conn& w, int64_t drive, int64_t before) {
  uint64_t floor = 0;
  {
    db::Query q(w, "SELECT COALESCE(MAX(seq), 0) FROM feed WHERE drive = ? AND at < ?");
    q.Args(drive, before);
    if (q.Next()) floor = q.U(0);
  }
  if (floor == 0) return;
  db::Query(w, "DELETE FROM feed WHERE drive = ? AND seq <= ?").Args(drive, floor).Run();
  db::Query(w, "UPDATE drives SET feed_floor = ? WHERE id = ? AND feed_floor < ?")
      .Args(floor, drive, floor)
      .Run();
}

void Feed::Grew(int64_t drive, uint64_t seq) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> l(mu);
    uint64_t& h = heads_[drive];
    // Reports may come out of order: 12 and then 11 leaves the head at 12.
    if (seq > h) h = seq;
    wakes = due(drive);
  }
  run(wakes);
  cond.notify_all();
}

void Feed::Stop() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> l(mu);
    stopping_ = true;
    wakes = dueAll();
  }
  run(wakes);
  cond.notify_all();
}

std::vector<std::function<void()>> Feed::due(int64_t drive) {
  std::vector<std::function<void()>> wakes;
  auto it = waiters_.find(drive);
  if (it == waiters_.end()) return wakes;
  const uint64_t head = heads_[drive];
  for (auto w = it->second.begin(); w != it->second.end();) {
    // Any difference from the head makes a poll due, so one placed beyond it is woken too.
    if (!stopping_ && w->second.seq == head) {
      ++w;
      continue;
    }
    wakes.push_back(std::move(w->second.wake));
    w = it->second.erase(w);
  }
  if (it->second.empty()) waiters_.erase(it);
  return wakes;
}

std::vector<std::function<void()>> Feed::dueAll() {
  // due() may erase a drive's entry from waiters_, so the IDs are copied before the first call.
  std::vector<int64_t> drives;
  for (const auto& [drive, w] : waiters_) drives.push_back(drive);
  std::vector<std::function<void()>> wakes;
  for (int64_t drive : drives) {
    auto d = due(drive);
    wakes.insert(wakes.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
  }
  return wakes;
}

uint64_t Feed::arm(int64_t drive, uint64_t seq, std::function<void()> wake) {
  std::lock_guard<std::mutex> l(mu);
  // Poll let go of mu before this runs, so the head is compared again: a commit in between gives 0
  // here instead of a wake that never comes.
  if (stopping_ || heads_[drive] != seq) return 0;
  uint64_t key = ++keys_;
  waiters_[drive].emplace(key, waiter{seq, std::move(wake)});
  return key;
}

void Feed::cancel(int64_t drive, uint64_t key) {
  std::lock_guard<std::mutex> l(mu);
  auto it = waiters_.find(drive);
  if (it == waiters_.end()) return;
  it->second.erase(key);
  if (it->second.empty()) waiters_.erase(it);
}

util::Error Feed::Poll(int64_t drive, const proto::Pos& pos, util::Duration hold,
                       proto::PollResp& out) {
  bool ours = pos.Epoch == store_.epoch() && pos.At == drive;
  if (ours) {
    // Hold while nothing is new. A position beyond the head is answered at once (Resync). A
    // replayed poll holds until the end of its first hold.
    Parking* park = Parking::Current();
    const int64_t end = park && park->replay() ? park->until() : steadyNow() + hold.count();
    std::unique_lock<std::mutex> l(mu);
    auto over = [&] { return stopping_ || heads_[drive] != pos.Seq; };
    if (!over() && steadyNow() < end) {
      const uint64_t seq = pos.Seq;
      // Park only stores the two functions, so mu, held here, is not locked twice. They capture
      // this, so the feed must outlive the parked poll.
      if (park && park->Park(
                      end,
                      [this, drive, seq](std::function<void()> wake) {
                        return arm(drive, seq, std::move(wake));
                      },
                      [this, drive](uint64_t key) { cancel(drive, key); }))
        return {};
      cond.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)),
                      over);
    }
  }
  auto r = store_.Read();
  if (auto e = r->Begin(false); !e.ok()) return e;  // one snapshot for rows, floor and usage
  DriveRow d;
  if (!GetDrive(*r, drive, d)) {
    r->Rollback();
    return r->err.ok() ? util::Error::New("the drive is gone") : r->err;
  }
  uint64_t newest = d.feedFloor;
  {
    db::Query q(*r, "SELECT COALESCE(MAX(seq), 0) FROM feed WHERE drive = ?");
    q.Args(drive);
    if (q.Next() && q.U(0) > newest) newest = q.U(0);
  }
  proto::PollResp resp;
  resp.Usage = d.usage();
  resp.Pos = {store_.epoch(), newest, drive};
  // With floor 10 and newest 15, position 9 resyncs because row 10 may be gone unseen, 10 is
  // answered from the rows after it, and 16 resyncs.
  if (!ours || pos.Seq < d.feedFloor || pos.Seq > newest) {
    resp.Resync = true;
  } else if (pos.Seq < newest) {
    std::set<uint64_t> seen;
    db::Query q(*r, "SELECT seq, ino FROM feed WHERE drive = ? AND seq > ? ORDER BY seq LIMIT ?");
    q.Args(drive, pos.Seq, static_cast<int64_t>(kPollMax));
    while (q.Next()) {
      // The position follows every row read, repeated inodes included, so the next poll goes on
      // right after a full batch.
      resp.Pos.Seq = q.U(0);
      if (seen.insert(q.U(1)).second) resp.Changed.push_back(q.U(1));
    }
  }
  if (auto e = r->Commit(); !e.ok()) return e;
  out = std::move(resp);
  return {};
}

}  // namespace service
