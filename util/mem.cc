/*
 * Sets glibc's mmap threshold to 1 MiB, which also stops its automatic adjustment.
 */
#include "util/mem.h"

#include <malloc.h>

namespace util {

void MapLargeAllocations() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace util
