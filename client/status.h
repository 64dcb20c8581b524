// The mount's status report: counters of the drive's usage, the pending log, the node table and
// the disk cache, which the C entry points hand to the host as one JSON object. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "client/cache.h"  // CacheStatus, the cache's counters

namespace client {

struct Status {
  std::string Drive;
  std::string Mountpoint;  // always empty
  int64_t Pid = 0;         // always 0
  uint64_t Bytes = 0;
  uint64_t Files = 0;
  uint64_t Quota = 0;
  int64_t Unsent = 0;       // entries in the pending log
  int64_t UnsentBytes = 0;  // their accounting size plus the bytes being uploaded
  double OldestUnsent = 0;  // seconds the head of the log has waited; 0 when empty
  int64_t Conflicts = 0;    // changes refused or given up since the mount started
  int64_t Nodes = 0;        // nodes in the table, each once
  CacheStatus Cache;
  // Seconds the service has left a call unanswered (a held poll not counted); 0 while it answers.
  double ServiceSilent = 0;
  int64_t Throttled = 0;    // writers waiting for the service to take the pending log
  double ThrottledFor = 0;  // seconds they have waited
  // Why content cannot be made durable on this machine (the journal cannot be written, or the
  // cache's disk refuses staged blocks) and what closes wait for; empty when it can.
  std::string Disk;
};

// The record as one JSON object on one line, keys in field order; <, > and & are escaped.
std::string statusJSON(const Status& s);

}  // namespace client
