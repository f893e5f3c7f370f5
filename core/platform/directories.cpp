/*
 * Creates a directory path by walking up to the first ancestor that exists: create_one_level tries
 * mkdir, recurses on the lexical parent from parent_text when mkdir reports ENOENT, then retries
 * its own mkdir.
 */
#include "core/platform/directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tovrel::platform {

namespace {

// The lexical parent, ignoring trailing slashes ("a/b/" -> "a"); empty for a single component.
std::string parent_text(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  // Example: "a/b/" trims to end 3, the last slash is at 1, giving "a"; "/a" gives "/"; "/" itself
  // gives "/", which the caller's parent != path check stops.
  const std::string::size_type slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) {
    return {};
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

VoidResult create_one_level(const std::string& path, mode_t mode) {
  if (path.empty() || ::mkdir(path.c_str(), mode) == 0) {
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_text(path);
    if (!parent.empty() && parent != path) {
      if (auto made = create_one_level(parent, 0777); !made) {
        return made;
      }
    }
    if (::mkdir(path.c_str(), mode) == 0) {
      return {};
    }
    err = errno;
  }
  // Any remaining failure, such as EEXIST or a concurrent creator, is success when a directory now
  // stands there; stat follows symlinks, so a link to a directory counts too.
  if (is_directory(path)) {
    return {};
  }
  return fail(core_error_from_errno(err));
}

}  // namespace

VoidResult create_directories(const std::filesystem::path& path, mode_t mode) {
  return create_one_level(path.native(), mode);
}

}  // namespace tovrel::platform
