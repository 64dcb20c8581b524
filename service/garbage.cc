#include "service/garbage.h"

#include <algorithm>

namespace service {

void Garbage::Read(int64_t drive, const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> l(mu_);
  seen_[{drive, key}].read = now;
}

bool Garbage::Removable(int64_t drive, const std::string& key, int64_t now) {
  std::lock_guard<std::mutex> l(mu_);
  seen& s = seen_[{drive, key}];
  if (s.unreferenced < 0) s.unreferenced = now;
  return now - s.unreferenced >= grace_ && (s.read < 0 || now - s.read >= grace_);
}

void Garbage::Forget(int64_t drive, const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  seen_.erase({drive, key});
}

void Garbage::Trim(int64_t now) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Reads older than the grace period no longer hold anything back; an entry that holds
    // nothing else goes.
    if (it->second.read >= 0 && now - it->second.read >= grace_) it->second.read = -1;
    if (it->second.read < 0 && it->second.unreferenced < 0)
      it = seen_.erase(it);
    else
      ++it;
  }
}

int64_t Garbage::Due(int64_t drive, const std::string& key, int64_t mtime,
                     const std::function<int64_t(int64_t)>& sweep) const {
  seen s;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = seen_.find({drive, key});
    if (it != seen_.end()) s = it->second;
  }
  // A sweep looks only at objects stored more than the grace period before it.
  int64_t first = sweep(mtime + grace_ + 1);
  int64_t due = std::max(first, (s.unreferenced < 0 ? first : s.unreferenced) + grace_);
  if (s.read >= 0) due = std::max(due, s.read + grace_);
  return sweep(due);
}

}  // namespace service
