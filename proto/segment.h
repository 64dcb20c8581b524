// Object keys, the log segment format and the request delay.
//
// Block keys "blk/<mount>/<counter>" name blocks stored as objects of their own; segment keys
// "seg/<mount>/<batch>" name the one object a committed batch may carry: its small blocks
// inline, then the batch's operation list, then D (8 bytes big-endian) and "DRVSEG01".
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.h"
#include "util/clock.h"
#include "util/err.h"

namespace proto {

std::string BlockKey(uint32_t mount, uint64_t counter);
std::string SegKey(uint32_t mount, uint64_t batch);

// What a key names, for those who must accept only well-formed keys (the service's object
// endpoint, the cache). Numbers are decimal without sign or leading zeros.
struct ParsedKey {
  bool seg = false;
  uint32_t mount = 0;
  uint64_t n = 0;
};
bool ParseKey(std::string_view key, ParsedKey& out);

inline constexpr std::string_view kSegMagic = "DRVSEG01";

util::Result<std::string> EncodeSegment(std::string_view data, const std::vector<Op>& ops);

// A segment as read back: its inline data region and its operations.
struct Segment {
  uint64_t dataLen = 0;
  std::string_view data;  // points into the bytes given to ReadSegment
  std::vector<Op> ops;
};
util::Error ReadSegment(std::string_view seg, Segment& out);

// Waits d before a request: sleeps all but the last 5 ms, then yields until the deadline so that
// the wait ends close to it. Returns at once for d below 1 ns.
void Delay(util::Duration d, util::Clock& clock = util::RealClock());

}  // namespace proto
