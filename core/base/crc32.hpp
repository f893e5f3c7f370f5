#pragma once
// CRC-32 (IEEE 802.3, reflected) of memory and of byte ranges of open files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"

namespace tovrel {

// Continues a CRC-32: start with crc = 0 and feed the bytes in order.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);
inline std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) {
  return crc32_update(crc, data.data(), data.size());
}

// The CRC-32 of A followed by B, from crc1 = CRC-32 of A, crc2 = CRC-32 of B and len2 = length of
// B, without reading either again.
std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t len2);

// 8 lower-case hex digits, e.g. "cbf43926".
std::string crc32_hex(std::uint32_t crc);
// Base64 of the 4 big-endian bytes, e.g. "y/Q5Jg==".
std::string crc32_base64(std::uint32_t crc);

// CRC-32 of [offset, offset + length) of an open file, read in 1 MiB steps with pread (the file
// position is not used or moved). The flag is read before every read: Cancelled. A read error is
// Io with the system's text; a file that ends early is Io "unexpected EOF while hashing". A length
// of 0 gives 0 at once.
Result<std::uint32_t> compute_file_range_crc32(int fd, std::uint64_t offset, std::uint64_t length,
                                               const StopFlag& stop);

}  // namespace tovrel
