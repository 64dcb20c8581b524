// CRC-32C (Castagnoli polynomial, reflected), the checksum of cache files, journal records and
// pending blocks. Uses the CPU's CRC32 instruction where present. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

// Continues a checksum: Crc32c(Crc32c(0, a), b) == Crc32c(0, a+b).
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);
inline uint32_t Crc32c(std::string_view s) { return Crc32c(0, s.data(), s.size()); }

}  // namespace util
