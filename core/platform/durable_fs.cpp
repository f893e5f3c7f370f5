#include "core/platform/durable_fs.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"
#include "core/base/uuid.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::platform {

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

VoidResult sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return fail(core_error_from_errno(errno));
    }
  }
  return {};
}

VoidResult sync_parent_directory(const std::filesystem::path& path) {
  const std::filesystem::path folder = folder_of(path);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EINVAL) {
      return {};
    }
    return fail(core_error_from_errno(errno));
  }
  return {};
}

VoidResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(core_error_from_errno(errno));
  }
  return sync_parent_directory(to);
}

Result<NoReplaceRename> rename_no_replace_by_link_at(int folder, const char* from, const char* to) {
  if (::linkat(folder, from, folder, to, 0) != 0) {
    if (errno == EEXIST) {
      return NoReplaceRename::TargetExists;
    }
    return fail(core_error_from_errno(errno));
  }
  if (::unlinkat(folder, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(folder, to, 0);
    return fail(core_error_from_errno(err));
  }
  return NoReplaceRename::Renamed;
}

Result<NoReplaceRename> rename_no_replace_at(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) {
    return NoReplaceRename::Renamed;
  }
  const int err = errno;
  if (err == EEXIST) {
    return NoReplaceRename::TargetExists;
  }
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    return rename_no_replace_by_link_at(folder, from, to);
  }
  return fail(core_error_from_errno(err));
}

Result<NoReplaceRename> rename_no_replace_by_link(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  return rename_no_replace_by_link_at(AT_FDCWD, from.c_str(), to.c_str());
}

Result<NoReplaceRename> rename_no_replace(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), to.c_str());
}

VoidResult atomic_replace_task(const std::filesystem::path& target, std::string_view bytes) {
  std::string name = utf8_lossy(target.filename().native());
  if (name.empty()) {
    name = "resume";
  }
  std::string uuid;
  try {
    uuid = new_uuid_v4();
  } catch (const std::exception& e) {
    return fail(core_error_from_io_text(e.what()));
  }
  std::filesystem::path temp = target;
  temp.replace_filename("." + name + "." + uuid + ".tmp");

  // O_EXCL: a name that exists is someone else's file and must not be written or removed.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  auto discard = [&](CoreError error) -> VoidResult {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (auto written = write_all(fd.get(), bytes); !written) {
    return discard(std::move(written.error()));
  }
  if (auto synced = sync_file(fd.get()); !synced) {
    return discard(std::move(synced.error()));
  }
  if (const int err = fd.close_checked(); err != 0) {
    return discard(core_error_from_errno(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return discard(core_error_from_errno(errno));
  }
  return sync_parent_directory(target);
}

VoidResult replace_file_atomically_blocking(const std::filesystem::path& target,
                                            std::string_view bytes, std::string_view label) {
  if (auto replaced = atomic_replace_task(target, bytes); !replaced) {
    std::string text(label);
    text += ": ";
    text += replaced.error().text;
    return fail(CoreError::io(std::move(text)));
  }
  return {};
}

async::Task<VoidResult> replace_file_atomically(std::filesystem::path target, std::string bytes,
                                                std::string label) {
  // The job borrows from this frame, which waits for it. A job owning strings must not be passed
  // straight into run_blocking inside co_await: GCC 12 relocates such a prvalue argument without
  // its move constructor, and a short string then points into the old copy.
  auto outcome = co_await async::run_blocking(
      [&target, &bytes]() -> VoidResult { return atomic_replace_task(target, bytes); });
  if (!outcome) {
    co_return fail(CoreError::other(label + " task panicked: " + outcome.error()));
  }
  if (!*outcome) {
    co_return fail(CoreError::io(label + ": " + outcome->error().text));
  }
  co_return VoidResult{};
}

}  // namespace tovrel::platform
