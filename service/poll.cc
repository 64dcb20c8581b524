#include "service/poll.h"

#include <algorithm>
#include <chrono>

namespace service {

util::Error Feed::Load() {
  auto r = store_.Read();
  std::map<int64_t, uint64_t> heads;
  {
    db::Query q(*r,
                "SELECT d.id, d.feed_floor, COALESCE((SELECT MAX(seq) FROM feed f "
                "WHERE f.drive = d.id), 0) FROM drives d");
    while (q.Next()) heads[q.I(0)] = std::max(q.U(1), q.U(2));
  }
  if (!r->err.ok()) return r->err;
  std::lock_guard<std::mutex> l(mu);
  heads_ = std::move(heads);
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
  {
    std::lock_guard<std::mutex> l(mu);
    uint64_t& h = heads_[drive];
    if (seq > h) h = seq;
  }
  cond.notify_all();
}

void Feed::Stop() {
  {
    std::lock_guard<std::mutex> l(mu);
    stopping_ = true;
  }
  cond.notify_all();
}

util::Error Feed::Poll(int64_t drive, const proto::Pos& pos, util::Duration hold,
                       proto::PollResp& out) {
  bool ours = pos.Epoch == store_.epoch() && pos.At == drive;
  if (ours) {
    // Hold while nothing is new. A position beyond the head is answered at once (Resync).
    std::unique_lock<std::mutex> l(mu);
    cond.wait_for(l, hold, [&] { return stopping_ || heads_[drive] != pos.Seq; });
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
  if (!ours || pos.Seq < d.feedFloor || pos.Seq > newest) {
    resp.Resync = true;
  } else if (pos.Seq < newest) {
    std::set<uint64_t> seen;
    db::Query q(*r, "SELECT seq, ino FROM feed WHERE drive = ? AND seq > ? ORDER BY seq LIMIT ?");
    q.Args(drive, pos.Seq, static_cast<int64_t>(kPollMax));
    while (q.Next()) {
      resp.Pos.Seq = q.U(0);
      if (seen.insert(q.U(1)).second) resp.Changed.push_back(q.U(1));
    }
  }
  if (auto e = r->Commit(); !e.ok()) return e;
  out = std::move(resp);
  return {};
}

}  // namespace service
