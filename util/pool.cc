/*
 * Recycles large string buffers between Take and Give, and lets shared strings return theirs
 * through a custom deleter. One mutex covers the kept buffers and the used flag, which
 * EmptyIfQuiet reads to tell whether the pool was idle.
 */
#include "util/pool.h"

#include <utility>

namespace util {

// With 4 MiB and 16 MiB buffers kept, a request for 2 MiB gets the 4 MiB one. Requests below kMin
// skip the pool and do not mark it used.
std::string BufferPool::Take(size_t n) {
  std::string s;
  if (n >= kMin) {
    std::lock_guard<std::mutex> l(mu);
    used = true;
    // The smallest kept buffer that fits, so that large ones stay for large blocks.
    size_t best = kept.size();
    for (size_t i = 0; i < kept.size(); i++)
      if (kept[i].capacity() >= n &&
          (best == kept.size() || kept[i].capacity() < kept[best].capacity()))
        best = i;
    if (best < kept.size()) {
      s = std::move(kept[best]);
      // Order does not matter, so the last entry fills the gap without shifting the rest.
      kept[best] = std::move(kept.back());
      kept.pop_back();
      return s;
    }
  }
  s.reserve(n);
  return s;
}

void BufferPool::Give(std::string&& s) {
  std::string drop = std::move(s);  // freed on return, outside the lock, when not kept
  if (drop.capacity() < kMin) return;
  // Clearing drops the content but keeps the capacity that Take looks at.
  drop.clear();
  std::lock_guard<std::mutex> l(mu);
  used = true;
  if (kept.size() < kKept) kept.push_back(std::move(drop));
}

bool BufferPool::EmptyIfQuiet() {
  std::vector<std::string> drop;
  {
    std::lock_guard<std::mutex> l(mu);
    // Reads and resets the flag at once: the first call after any use only clears it, and the next
    // one frees.
    if (std::exchange(used, false)) return false;
    drop.swap(kept);
  }
  return !drop.empty();
}

void BufferPool::Empty() {
  // Declared before the lock, so it is destroyed after the unlock and the memory is freed outside
  // the mutex.
  std::vector<std::string> drop;
  std::lock_guard<std::mutex> l(mu);
  drop.swap(kept);
  used = false;
}

size_t BufferPool::Kept() {
  std::lock_guard<std::mutex> l(mu);
  return kept.size();
}

BufferPool& Blocks() {
  static BufferPool* p = new BufferPool();  // never destroyed: shares may outlive static exit
  return *p;
}

std::shared_ptr<std::string> ShareMutable(std::string&& s) {
  return std::shared_ptr<std::string>(new std::string(std::move(s)), [](std::string* p) {
    // Give takes the buffer first; delete then frees just the emptied string object.
    Blocks().Give(std::move(*p));
    delete p;
  });
}

std::shared_ptr<const std::string> Share(std::string&& s) { return ShareMutable(std::move(s)); }

}  // namespace util
