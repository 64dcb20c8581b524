// Fetching stored content: the records of FS::fetchAt and of the whole-object flights.
//
// Every byte of stored content a read needs comes through fetchAt: from the block's memory
// copy, the object cache, a ranged piece of the object, or the whole object. A whole object is
// fetched by one flight per key, which every reader of that key joins, so any number of readers
// cause one request. A flight whose request takes longer than the hedge delay (twice the
// smoothed fetch time, at least 1 s; 5 s before any fetch succeeded) gets one second request;
// the first success wins, and a failure counts only once no other request is out. The winning
// bytes go to the object cache before the waiters are released.
//
// Locks: fmu of FS guards the flight table, flyTime and the bookkeeping of every flight (began,
// hedged, left, settled). It comes after the range-piece lock and is never held across a
// request or a cache write. A flight's data and err are written once, before its done signal
// closes, and read only after it, so they need no lock; the signal has its own mutex, a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/err.h"

namespace client {

// Lower bound of the hedge delay.
inline constexpr util::Duration hedgeMin = std::chrono::seconds(1);
// The hedge delay while no fetch has succeeded yet.
inline constexpr util::Duration hedgeFirst = std::chrono::seconds(5);

// Bytes together with what keeps them alive: a view into an object shared with its flight, a
// block's memory copy, or a copy read from the cache. Cheap to copy.
struct slice {
  std::shared_ptr<const std::string> hold;
  std::string_view bytes;
};

// One whole-object fetch in progress, shared by every reader of its key.
struct flight {
  // The done signal: closed once, when the flight has settled.
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;  // guarded by m

  // Valid once done: the object or the failure, and when the object was written to the cache
  // (monotonic ns; both 0 when it was not).
  std::shared_ptr<const std::string> data;
  util::Error err;
  int64_t cachedFrom = 0, cachedTo = 0;

  // Guarded by fmu of FS.
  int64_t began = 0;     // monotonic ns: start of the first request; 0 until one started
  bool hedged = false;   // the second request has been started
  int left = 1;          // requests started and not yet answered
  bool settled = false;  // an answer has been accepted

  // Closes the done signal, releasing every waiter. data and err must be set first.
  void close();
  // Waits until done; false when the wait ended at `deadline` (monotonic ns on clock) first.
  // A deadline of 0 waits without a limit.
  bool wait(util::Clock& clock, int64_t deadline);
};

// What a ranged piece gave: the block's bytes when usable, whether they came from memory
// rather than a request, or an error. Neither usable nor an error: fetch the whole object.
struct pieceResult {
  slice bytes;
  bool usable = false;
  bool held = false;
  util::Error err;
};

}  // namespace client
