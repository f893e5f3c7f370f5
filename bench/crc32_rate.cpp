// Measures compute_file_range_crc32 over a 1 GiB file in the page cache and prints GB/s.
// Usage: bench_crc32_rate [folder]   (default: $TMPDIR or /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/crc32.hpp"

namespace {

// One GiB, written below as 1024 copies of the 1 MiB block, so the write loop's step relies on the
// size being a multiple of the block.
constexpr std::uint64_t kFileSize = 1ull << 30;

// Loops because write may take fewer bytes than asked; false on the first error, with errno left
// for the caller's perror.
bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string path = dir + "/tovrel-crc32-bench-XXXXXX";
  // mkstemp replaces the six X's in place, so path.data() hands it the string's own writable
  // storage and path then names the file created.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  ::unlink(path.c_str());  // gone when closed, whatever happens

  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>((i * 2654435761u) >> 11);
  }
  for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    if (!write_all(fd, block.data(), block.size())) {
      std::perror("write");
      return 1;
    }
  }

  tovrel::StopFlag stop;
  // The first pass warms the page cache.
  auto warm = tovrel::compute_file_range_crc32(fd, 0, kFileSize, stop);
  if (!warm) {
    std::fprintf(stderr, "%s\n", tovrel::format_core_error(warm.error()).c_str());
    return 1;
  }
  // Three timed passes follow; each must reproduce the warm pass's CRC, and only the fastest rate
  // is kept.
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto crc = tovrel::compute_file_range_crc32(fd, 0, kFileSize, stop);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!crc || *crc != *warm) {
      std::fprintf(stderr, "CRC-32 pass failed or disagreed\n");
      return 1;
    }
    // Decimal gigabytes: 2^30 bytes in 0.5 s gives 1073741824 / 0.5 / 1e9, about 2.15 GB/s.
    const double rate = static_cast<double>(kFileSize) / took.count() / 1e9;
    std::printf("pass %d: %.3f s, %.2f GB/s\n", run + 1, took.count(), rate);
    best = rate > best ? rate : best;
  }
  std::printf("crc32 %s, best %.2f GB/s\n", tovrel::crc32_hex(*warm).c_str(), best);
  ::close(fd);
  return 0;
}
