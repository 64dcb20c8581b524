/*
 * Compares the object keys that a drive's blocks rows name with the objects the store lists, and
 * turns the outcome into text. CountDrive collects the names in a read transaction, ends it, then
 * walks the store and strikes each listed key off the set. What stays in the set is missing, and
 * what was never in it is garbage. CountDrives repeats this drive by drive, and StatsLines formats
 * one result without touching the database.
 */
#include "service/stats.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "service/store.h"
#include "util/log.h"

namespace service {

namespace {

// "2027-01-04 00:10 UTC"
std::string utc(int64_t ns) {
  time_t t = static_cast<time_t>(ns / 1'000'000'000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string objects(uint64_t n, uint64_t bytes) {
  return count(n, "object", "objects") + " of " + util::FormatBytes(static_cast<int64_t>(bytes));
}

}  // namespace

util::Result<DriveStats> CountDrive(db::Conn& r, const Objects& store, int64_t drive,
                                    const Garbage& seen, SweepTimes times, int64_t now) {
  DriveStats s;
  s.drive = drive;
  s.nextSweep = times.next;
  s.sweepEvery = times.every;
  std::unordered_set<std::string> named;
  if (auto e = r.Begin(false); !e.ok()) return e;
  DriveRow d;
  const bool found = GetDrive(r, drive, d);
  {
    db::Query q(r, "SELECT DISTINCT key FROM blocks WHERE drive = ?");
    q.Args(drive);
    while (q.Next()) named.insert(q.S(0));
  }
  if (auto e = r.Commit(); !e.ok()) return e;
  // Reported only after the commit, so an unknown drive does not leave the transaction open.
  if (!found) return util::Error::New("there is no drive " + std::to_string(drive));
  s.name = d.name;
  s.files = d.files;
  s.fileBytes = d.bytes;

  // Without a running service's word the next sweep may come as late as one period from now.
  const int64_t next = times.next ? times.next : now + times.every;
  // Rounds a time up to the first sweep at or after it. With next 100 and every 60, 130 gives 100
  // + (30 + 59) / 60 * 60 = 160, 160 stays 160, and 90 gives 100. A period of zero or less would
  // break the division, so the later of the two times is used.
  auto sweep = [&](int64_t at) {
    if (at <= next || times.every <= 0) return std::max(at, next);
    return next + (at - next + times.every - 1) / times.every * times.every;
  };
  util::Error e = store.Each(drive, [&](const std::string& key, int64_t mtime, int64_t size) {
    // A negative size counts as 0; cast directly it would become a huge unsigned number.
    const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(size, 0));
    // The erase is test and strike-off in one, which is what lets the leftovers be counted as
    // missing below.
    if (named.erase(key)) {
      s.liveObjects++;
      s.liveBytes += bytes;
      return;
    }
    s.garbageObjects++;
    s.garbageBytes += bytes;
    const int64_t due = seen.Due(drive, key, mtime, sweep);
    if (times.next && due <= times.next) {
      s.dueObjects++;
      s.dueBytes += bytes;
    }
    s.allBy = std::max(s.allBy, due);
  });
  if (!e.ok()) return util::Error::Prefix("list the objects of drive " + std::to_string(drive), e);
  s.missingObjects = named.size();
  return s;
}

util::Result<std::vector<DriveStats>> CountDrives(db::Conn& r, const Objects& objects,
                                                  int64_t drive, const Garbage& seen,
                                                  SweepTimes times, int64_t now) {
  // 0 can stand for every drive because NewDrive never gives it out as an ID.
  std::vector<int64_t> drives{drive};
  if (drive == 0) {
    if (auto e = r.Begin(false); !e.ok()) return e;
    drives = DriveIDs(r);
    if (auto e = r.Commit(); !e.ok()) return e;
  }
  std::vector<DriveStats> out;
  // Each drive gets a snapshot of its own, and the first failure discards the results gathered so
  // far.
  for (int64_t id : drives) {
    auto s = CountDrive(r, objects, id, seen, times, now);
    if (!s.ok()) return s.err;
    out.push_back(std::move(s.value));
  }
  return out;
}

std::vector<std::string> StatsLines(const DriveStats& s) {
  std::vector<std::string> out;
  out.push_back("drive " + std::to_string(s.drive) + " \"" + s.name +
                "\": " + count(s.files, "file", "files") + " of " +
                util::FormatBytes(static_cast<int64_t>(s.fileBytes)));
  out.push_back("live: " + objects(s.liveObjects, s.liveBytes) +
                " named by the committed versions");
  if (s.missingObjects > 0)
    out.push_back("missing: " + count(s.missingObjects, "object", "objects") +
                  " named by the committed versions but not in the store");
  std::string g = "garbage: " + objects(s.garbageObjects, s.garbageBytes) + " awaiting the sweep";
  // Without garbage allBy is still 0, which would print as a date in 1970.
  if (s.garbageObjects > 0) {
    if (s.nextSweep)
      g += ", " + objects(s.dueObjects, s.dueBytes) + " of them at the next sweep (" +
           utc(s.nextSweep) + ")";
    g += ", all gone by " + utc(s.allBy) + " unless read";
    if (!s.nextSweep)
      g += " (the service sweeps every " + util::FormatDuration(util::Duration(s.sweepEvery)) +
           "; one that has run a while may remove them sooner)";
  }
  out.push_back(g);
  return out;
}

}  // namespace service
