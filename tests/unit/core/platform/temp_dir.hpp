/*
 * Test helpers for the platform tests: a self-removing scratch folder plus small file helpers for
 * writing, reading, inspecting the mode and making varied contents, used to set up a situation and
 * check what the code under test left on disk.
 */
#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tovrel::testing {

class TempDir {
 public:
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills the six X characters in the pattern
  // in place and creates the folder with mode 0700.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tovrel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  // Errors are collected in ec and never thrown, since a destructor must not throw; whatever
  // cannot be removed is left behind.
  ~TempDir() {
    std::error_code ec;
    // Folders a test made unwritable must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Symlinks to folders are skipped so that only folders inside the scratch folder get their
      // mode changed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        ::chmod(it->path().c_str(), 0700);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are forbidden so exactly one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A missing file reads as an empty string, since the unopened stream yields no bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// File contents that never repeat with a short period, so a misplaced range gives another CRC.
inline std::string varied_bytes(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Truncates an existing file or creates one with the stream's default mode under the umask.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat describes a symlink itself, not its target; the all-ones value, which no masked mode can
// equal, marks a failed lstat.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return 0xFFFFFFFFu;
  }
  // Keeps the permission bits together with the setuid, setgid and sticky bits, dropping the file
  // type.
  return st.st_mode & 07777;
}

}  // namespace tovrel::testing
