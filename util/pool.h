// Buffers of a content block's size, kept for reuse while content moves.
//
// A buffer of 1 MiB or more is a mapping of its own (MapLargeAllocations in mem.h), given back
// to the system when it is freed, so that a process never holds on to its peak memory. Each
// fresh mapping is faulted in and zeroed as it fills, which costs a cold read about as much as
// the transfer itself; a buffer given back to the pool serves the next block instead. The pool
// keeps a few buffers and is emptied once nothing was taken or given for a while.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

class BufferPool {
 public:
  static constexpr size_t kMin = size_t{1} << 20;  // smaller buffers are not kept
  // At most this many buffers kept: enough for a writer's blocks in flight (one per upload
  // slot and the one being filled), so that a steady writer never faults in a fresh mapping;
  // the keeper empties the pool within a second or two of quiet, so an idle mount holds none.
  static constexpr size_t kKept = 24;

  // An empty string with room for at least n bytes: a kept buffer when one is large enough.
  std::string Take(size_t n);
  // Keeps s's memory for a later Take when it is large enough and the pool has room; frees it
  // otherwise.
  void Give(std::string&& s);
  // Frees every kept buffer when nothing was taken or given since the previous call; true when
  // it freed some. Called at a steady pace by whoever owns the pace (the mount's keeper task).
  bool EmptyIfQuiet();
  // Frees every kept buffer.
  void Empty();
  size_t Kept();

 private:
  std::mutex mu;  // guards kept and used; a leaf, never held while memory is freed
  std::vector<std::string> kept;
  bool used = false;
};

// The process's pool of block buffers.
BufferPool& Blocks();

// A share of s whose memory goes back to Blocks() when its last holder lets go.
std::shared_ptr<std::string> ShareMutable(std::string&& s);
// The same, read-only.
std::shared_ptr<const std::string> Share(std::string&& s);

}  // namespace util
