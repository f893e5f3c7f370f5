#include "core/platform/durable_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::platform {

VoidResult durable_append(const std::filesystem::path& path, std::string_view bytes) {
  // O_NONBLOCK: a FIFO in the file's place must give an error, not a hang.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  UniqueFd fd(::open(path.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    created = fd.valid();
    if (!fd && errno == EEXIST) {  // another writer created it in between
      fd.reset(::open(path.c_str(), kFlags));
    }
  }
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  if (auto regular = require_regular_file(fd.get()); !regular) {
    return regular;
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  if (auto synced = sync_file(fd.get()); !synced) {
    return synced;
  }
  if (const int err = fd.close_checked(); err != 0) {
    return fail(core_error_from_errno(err));
  }
  if (created) {
    return sync_parent_directory(path);
  }
  return {};
}

}  // namespace tovrel::platform
