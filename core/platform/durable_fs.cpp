#include "core/platform/durable_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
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

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;
// A sweep may take a fresh temporary file before its writer locks it; the writer then starts
// again under a new name. Only a sweep on every try could exhaust this.
constexpr int kMaxTemporaryAttempts = 8;

bool is_lower_uuid(std::string_view text) {
  if (text.size() != kUuidLength) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Exclusive flock, waiting; false only on a real failure.
bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Whether path still names the file open as fd.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         same_inode(opened, named);
}

// Creates the temporary file and locks it. None when a sweep removed it before the lock was
// taken (the caller tries another name).
Result<std::optional<UniqueFd>> create_locked_temporary(const std::filesystem::path& temp) {
  // O_EXCL: a name that exists is someone else's file and must not be written or removed.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  if (!lock_exclusive(fd.get())) {
    const int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return fail(core_error_from_errno(err));
  }
  if (!still_named(fd.get(), temp)) {
    return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

VoidResult atomic_replace_task(const std::filesystem::path& target, std::string_view bytes) {
  std::string name = utf8_lossy(target.filename().native());
  if (name.empty()) {
    name = "resume";
  }
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    if (attempt == kMaxTemporaryAttempts) {
      return fail(core_error_from_io_text("temporary file removed while it was being written"));
    }
    std::string uuid;
    try {
      uuid = new_uuid_v4();
    } catch (const std::exception& e) {
      return fail(core_error_from_io_text(e.what()));
    }
    std::string temp_name = ".";
    temp_name += name;
    temp_name += '.';
    temp_name += uuid;
    temp_name += kTempSuffix;
    temp = target;
    temp.replace_filename(temp_name);
    auto created = create_locked_temporary(temp);
    if (!created) {
      return fail(std::move(created.error()));
    }
    if (*created) {
      fd = std::move(**created);
    }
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
  // The lock is held across the rename, so that no sweep takes the file meanwhile; closing after
  // the sync loses nothing.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return discard(core_error_from_errno(errno));
  }
  fd.reset();
  return sync_parent_directory(target);
}

std::optional<std::string_view> replace_temporary_target(std::string_view name) {
  // "." + target + "." + uuid + ".tmp"
  const std::size_t fixed = 1 + 1 + kUuidLength + kTempSuffix.size();
  if (name.size() < fixed || name.front() != '.' || !name.ends_with(kTempSuffix)) {
    return std::nullopt;
  }
  const std::size_t uuid_at = name.size() - kTempSuffix.size() - kUuidLength;
  if (name[uuid_at - 1] != '.' || !is_lower_uuid(name.substr(uuid_at, kUuidLength))) {
    return std::nullopt;
  }
  return name.substr(1, uuid_at - 2);
}

bool remove_stale_replace_temporary_at(int folder, const std::string& name) {
  if (!replace_temporary_target(name)) {
    return false;
  }
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return false;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return false;
  }
  // A live replace holds the lock until its rename; one that was killed holds nothing.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  // Under the lock the name can only have gone (renamed by the replace that just let go of it),
  // or still be this very file, which then has no writer.
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(opened, named)) {
    return false;
  }
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

namespace {

template <class Select>
std::size_t remove_selected_temporaries(const std::filesystem::path& folder, Select select) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return 0;
  }
  // The stream gets a description of its own; dir stays for the removals.
  const int listing = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return 0;
  }
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return 0;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name(entry->d_name);
    const auto target = replace_temporary_target(name);
    if (target && select(name, *target) && remove_stale_replace_temporary_at(dir.get(), name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_replace_temporaries(const std::filesystem::path& folder,
                                             std::string_view target_prefix) {
  return remove_selected_temporaries(folder,
                                     [target_prefix](std::string_view, std::string_view target) {
                                       return target.starts_with(target_prefix);
                                     });
}

std::size_t remove_stale_replace_temporaries(const std::filesystem::path& folder,
                                             bool (*select)(std::string_view name)) {
  return remove_selected_temporaries(
      folder, [select](std::string_view name, std::string_view) { return select(name); });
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
  co_return co_await replace_file_atomically_from(std::move(target), bytes, std::move(label));
}

async::Task<VoidResult> replace_file_atomically_from(std::filesystem::path target,
                                                     std::string_view bytes, std::string label) {
  // The job borrows from this frame, which waits for it. A job owning strings must not be passed
  // straight into run_blocking inside co_await: GCC 12 relocates such a prvalue argument without
  // its move constructor, and a short string then points into the old copy.
  auto outcome = co_await async::run_blocking(
      [&target, bytes]() -> VoidResult { return atomic_replace_task(target, bytes); });
  if (!outcome) {
    co_return fail(CoreError::other(label + " task panicked: " + outcome.error()));
  }
  if (!*outcome) {
    co_return fail(CoreError::io(label + ": " + outcome->error().text));
  }
  co_return VoidResult{};
}

}  // namespace tovrel::platform
