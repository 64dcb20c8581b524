// Quota reservations: before an operation adds bytes or files it reserves room against the
// drive's limits as the service last reported them (usage), counting everything this mount has
// changed that the service has not counted yet: the pending log (pendBytes, pendKeyed,
// pendCreates), the unsent buffers of dirty files, and what operations in progress hold. A
// refusal is ENOSPC before the operation changes anything, so nothing is accepted here that the
// service would refuse later and move to the conflict log. The estimate counts every such byte
// as new, so a drive close to its quota refuses a write that would in fact fit.
//
// All of it runs under mu; unsentSize is read atomically.
#include "client/fs.h"

namespace client {

FS::reservation::reservation(reservation&& o) noexcept : fs(o.fs), bytes(o.bytes), files(o.files) {
  o.fs = nullptr;
}

FS::reservation::~reservation() {
  if (!fs || (bytes == 0 && files == 0)) return;
  std::lock_guard<std::mutex> l(fs->mu);
  fs->heldBytes -= bytes;
  fs->heldCreates -= files;
}

int64_t FS::uncounted() {
  int64_t b = pendBytes + pendKeyed + heldBytes;
  for (const nodeRef& n : dirty)
    if (n->x && n->x->file) b += n->x->file->unsentSize.load();
  return b;
}

std::optional<FS::reservation> FS::room(int64_t n) {
  std::lock_guard<std::mutex> l(mu);
  return roomLocked(n);
}

std::optional<FS::reservation> FS::roomLocked(int64_t n) {
  if (usage.Quota == 0 || n <= 0) return reservation{};
  const int64_t b = n + uncounted();
  if (usage.Quota < usage.Bytes + uint64_t(std::max<int64_t>(b, 0))) return std::nullopt;
  heldBytes += n;
  reservation r;
  r.fs = this;
  r.bytes = n;
  return r;
}

std::optional<FS::reservation> FS::roomFor(node* n, uint64_t size) {
  std::lock_guard<std::mutex> l(mu);
  if (n->attr.Size >= size) return reservation{};
  const uint64_t more = size - n->attr.Size;
  // A growth beyond what the counters can hold cannot fit any quota.
  if (more > uint64_t(INT64_MAX / 2)) {
    if (usage.Quota == 0) return reservation{};
    return std::nullopt;
  }
  return roomLocked(int64_t(more));
}

std::optional<FS::reservation> FS::roomForFile() {
  std::lock_guard<std::mutex> l(mu);
  if (usage.FileQuota == 0) return reservation{};
  if (usage.FileQuota < usage.Files + uint64_t(std::max<int64_t>(pendCreates + heldCreates, 0)) + 1)
    return std::nullopt;
  heldCreates++;
  reservation r;
  r.fs = this;
  r.files = 1;
  return r;
}

void FS::roomLeft(uint64_t& bytes, uint64_t& files) {
  std::lock_guard<std::mutex> l(mu);
  const uint64_t usedBytes = usage.Bytes + uint64_t(std::max<int64_t>(uncounted(), 0));
  const uint64_t usedFiles =
      usage.Files + uint64_t(std::max<int64_t>(pendCreates + heldCreates, 0));
  bytes = usage.Quota > usedBytes ? usage.Quota - usedBytes : 0;
  files = usage.FileQuota > usedFiles ? usage.FileQuota - usedFiles : 0;
}

}  // namespace client
