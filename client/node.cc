#include "client/node.h"

#include <utility>

namespace client {

static_assert(sizeof(node) <= 184, "a node outgrew its allocation class; see the memory bench");

size_t inoMap::home(uint64_t ino) const {
  // Fibonacci hashing: inode numbers are often dense, so spread them over the whole table.
  return static_cast<size_t>((ino * 0x9E3779B97F4A7C15ull) >> 32) & (cap_ - 1);
}

node* inoMap::find(uint64_t ino) const {
  if (!cap_) return nullptr;
  for (size_t i = home(ino);; i = (i + 1) & (cap_ - 1)) {
    const slot& s = slots_[i];
    if (!s.n) return nullptr;
    if (s.ino == ino) return s.n;
  }
}

void inoMap::grow() {
  size_t old = cap_;
  std::unique_ptr<slot[]> prev = std::move(slots_);
  cap_ = old ? old * 2 : 16;
  slots_ = std::make_unique<slot[]>(cap_);
  for (size_t j = 0; j < old; j++) {
    if (!prev[j].n) continue;
    size_t i = home(prev[j].ino);
    while (slots_[i].n) i = (i + 1) & (cap_ - 1);
    slots_[i] = prev[j];
  }
}

void inoMap::put(uint64_t ino, node* n) {
  // Kept at most 13/16 full: short probe runs while a table of 100,000 stays in 131,072 slots.
  if ((size_ + 1) * 16 > cap_ * 13) grow();
  holdNode(n);
  size_t i = home(ino);
  for (;; i = (i + 1) & (cap_ - 1)) {
    slot& s = slots_[i];
    if (!s.n) {
      s = {ino, n};
      size_++;
      return;
    }
    if (s.ino == ino) {
      releaseNode(std::exchange(s.n, n));
      return;
    }
  }
}

bool inoMap::erase(uint64_t ino) {
  if (!cap_) return false;
  size_t i = home(ino);
  for (;; i = (i + 1) & (cap_ - 1)) {
    if (!slots_[i].n) return false;
    if (slots_[i].ino == ino) break;
  }
  node* gone = slots_[i].n;
  slots_[i] = {};
  size_--;
  // Backward-shift deletion: move later members of the probe run into the hole, so that
  // lookups never need tombstones.
  for (size_t j = (i + 1) & (cap_ - 1); slots_[j].n; j = (j + 1) & (cap_ - 1)) {
    size_t h = home(slots_[j].ino);
    // The member at j may move to the hole at i unless its home lies cyclically in (i, j].
    bool stay = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stay) continue;
    slots_[i] = slots_[j];
    slots_[j] = {};
    i = j;
  }
  releaseNode(gone);  // last: deleting a node may run code that must not see a half-shifted table
  return true;
}

void inoMap::clear() {
  for (size_t i = 0; i < cap_; i++) {
    if (slots_[i].n) releaseNode(slots_[i].n);
  }
  slots_.reset();
  cap_ = size_ = 0;
}

}  // namespace client
