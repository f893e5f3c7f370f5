#include "core/base/crc32.hpp"

#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>
#include <memory>

namespace tovrel {

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  // ISA-L takes a 64-bit length; feed it whole.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

std::uint32_t crc32_combine(std::uint32_t crc1, std::uint32_t crc2, std::uint64_t len2) {
  static_assert(sizeof(z_off_t) >= sizeof(std::int64_t), "zlib needs 64-bit offsets here");
  // Shifting crc1 over n bytes then m bytes equals shifting it over n + m: a length beyond
  // zlib's signed range is taken in steps.
  constexpr auto kStep = static_cast<std::uint64_t>(std::numeric_limits<z_off_t>::max());
  while (len2 > kStep) {
    crc1 = static_cast<std::uint32_t>(::crc32_combine(crc1, 0, static_cast<z_off_t>(kStep)));
    len2 -= kStep;
  }
  return static_cast<std::uint32_t>(::crc32_combine(crc1, crc2, static_cast<z_off_t>(len2)));
}

std::string crc32_hex(std::uint32_t crc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[crc & 0x0f];
    crc >>= 4;
  }
  return out;
}

std::string crc32_base64(std::uint32_t crc) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  unsigned char out[9] = {};  // 8 characters and the terminator EVP_EncodeBlock writes
  const int n = EVP_EncodeBlock(out, bytes, 4);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Result<std::uint32_t> compute_file_range_crc32(int fd, std::uint64_t offset, std::uint64_t length,
                                               const StopFlag& stop) {
  if (length == 0) {
    return 0;
  }
  // An offset no file can reach fails as a seek would. A length past the end needs no check:
  // the reads meet the end of the file first and fail as a short file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(core_error_from_errno(EINVAL));
  }
  // Uninitialised on purpose: only bytes that were read are hashed.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  std::uint32_t crc = 0;
  std::uint64_t pos = offset;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    if (stop.is_set()) {
      return fail(CoreError::cancelled());
    }
    const std::size_t want =
        remaining < kBufferSize ? static_cast<std::size_t>(remaining) : kBufferSize;
    ssize_t got;
    do {
      got = ::pread(fd, buffer.get(), want, static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return fail(core_error_from_errno(errno));
    }
    if (got == 0) {
      return fail(core_error_from_io_text("unexpected EOF while hashing"));
    }
    crc = crc32_update(crc, buffer.get(), static_cast<std::size_t>(got));
    pos += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
  }
  return crc;
}

}  // namespace tovrel
