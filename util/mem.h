// Process-wide memory settings for the programs that move file content.
#pragma once

namespace util {

// Has every allocation of 1 MiB or more mapped on its own and given back to the system when it
// is freed. Content moves in buffers of up to 16 MiB, allocated and freed on many threads; the
// C library would otherwise raise its threshold for mapping after the first such buffer is
// freed and serve later ones from per-thread heaps that it keeps, so that a process which moved
// a few GiB would hold on to as much memory as it ever used at once. Called by a process that
// serves a drive or a mount, before its threads start; calling it again does nothing more.
// Block buffers freed while content moves go back to the BufferPool (pool.h) instead, so that
// the next block does not pay for a fresh mapping.
void MapLargeAllocations();

}  // namespace util
