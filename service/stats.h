// What a drive's objects hold: the live ones, which the committed versions name, and the
// garbage, which waits for the sweep, with when the sweep may remove it. Reported in the log once
// a day and by `corvane serve drive stats`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/db.h"
#include "service/garbage.h"
#include "service/objects.h"
#include "util/err.h"

namespace service {

struct DriveStats {
  int64_t drive = 0;
  std::string name;
  uint64_t files = 0, fileBytes = 0;              // the drive's usage
  uint64_t liveObjects = 0, liveBytes = 0;        // objects that committed versions name
  uint64_t missingObjects = 0;                    // named, but not in the store
  uint64_t garbageObjects = 0, garbageBytes = 0;  // objects that no committed version names
  uint64_t dueObjects = 0, dueBytes = 0;          // of the garbage: what the next sweep may remove
  int64_t nextSweep = 0;                          // Unix ns; 0: not known
  int64_t sweepEvery = 0;                         // ns between two sweeps
  int64_t allBy = 0;  // the garbage is gone by then unless read (Unix ns); 0: there is none
};

// When the sweeps run: the next at `next` (Unix ns; 0 when no running service says so, and then
// the next may come any time within one period), then one every `every` ns.
struct SweepTimes {
  int64_t next = 0;
  int64_t every = 0;
};

// Counts the objects of a drive: what its committed versions name (read in one snapshot of r,
// a read connection) and what the store holds, listed after it. Objects stored and committed
// meanwhile count as live. `seen` is what the sweep knows of unreferenced objects.
util::Result<DriveStats> CountDrive(db::Conn& r, const Objects& objects, int64_t drive,
                                    const Garbage& seen, SweepTimes times, int64_t now);

// CountDrive of one drive, or of every drive when drive is 0.
util::Result<std::vector<DriveStats>> CountDrives(db::Conn& r, const Objects& objects,
                                                  int64_t drive, const Garbage& seen,
                                                  SweepTimes times, int64_t now);

// The report of one drive as lines (the first names the drive), for the command line; the
// log joins them into one.
std::vector<std::string> StatsLines(const DriveStats& s);

}  // namespace service
