/*
 * Checks that each selected upload source is a regular file that is not a link, records its
 * identity (canonical path, relative name, size and modification time in nanoseconds), and later
 * verifies that identity again before the file is read. check_upload_source builds the identities
 * when files are selected. open_upload_source_checked first runs a cheap lstat precheck, which
 * falls back to the full recheck when anything differs. It then opens the file on a blocking
 * thread, compares the opened descriptor's fstat with the identity, and rechecks the path. Each
 * check names the file by its relative name, or by its path for system errors.
 */
#include "core/upload/upload_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"

namespace tovrel::upload {

namespace {

using std::filesystem::path;

// A prefix: other_named appends the file's name to it.
constexpr std::string_view kNotRegular =
    "upload source must remain a regular file and cannot be a symlink: ";

std::string path_text(const path& p) {
  return utf8_lossy(p.native());
}

// Io "{}: {}": the path, then the system's text.
CoreError io_at(const path& shown, int err) {
  std::string text = path_text(shown);
  text += ": ";
  text += core_error_from_errno(err).text;
  return CoreError::io(std::move(text));
}

CoreError other_named(std::string_view what, std::string_view name) {
  std::string text(what);
  text += name;
  return CoreError::other(std::move(text));
}

// Metadata of the entry itself: a link at the path is reported as a link, never followed.
Result<struct stat> lstat_at(const path& p, const path& shown) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return fail(io_at(shown, errno));
  }
  return st;
}

// realpath with a null buffer returns a malloc'd string, so it is freed through std::free. Its
// failure, for example a component vanishing, is reported with errno against the shown path.
Result<std::string> canonical_text(const path& p, const path& shown) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return fail(io_at(shown, errno));
  }
  return utf8_lossy(resolved.get());
}

std::uint64_t size_of(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_size);
}

// When err is nonzero, fd is empty and st is meaningless. When err is zero, fd is open and st
// describes it.
struct Opened {
  platform::UniqueFd fd;
  struct stat st {};
  int err = 0;
};

// O_NOFOLLOW: a link swapped in after the recheck is refused. O_NONBLOCK: a FIFO swapped in
// opens at once instead of waiting for a writer, and then fails the fstat check.
Opened open_and_stat(const path& p) {
  Opened o;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    o.err = errno;
    return o;
  }
  o.fd.reset(fd);
  if (::fstat(fd, &o.st) != 0) {
    o.err = errno;
    // On a failed fstat the descriptor is closed, so the caller sees only the errno.
    o.fd.reset();
  }
  return o;
}

}  // namespace

namespace detail {

// This is a fast path: a single lstat whose type, size and time all match skips realpath. Any
// mismatch or lstat failure runs the full recheck, which produces the specific error.
VoidResult precheck_upload_source(const path& p, const UploadFileIdentity& identity) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && size_of(st) == identity.size &&
      unix_nanos_of(st.st_mtim) == identity.modifiedUnixNanos) {
    return {};
  }
  return recheck_upload_source(p, identity);
}

}  // namespace detail

// For example, tv_sec 2 and tv_nsec 5 give 2'000'000'005. A negative second count or an overflow
// gives nullopt, and identities holding nullopt still compare equal to each other.
std::optional<std::uint64_t> unix_nanos_of(const struct timespec& t) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  if (t.tv_sec < 0) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(t.tv_nsec);  // normalised: below 10^9
  // seconds*10^9 + nanos stays within range exactly when seconds <= (max - nanos) / 10^9, with the
  // division rounding down.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - nanos) / kNanosPerSecond) {
    return std::nullopt;
  }
  return seconds * kNanosPerSecond + nanos;
}

// The checks run in this order: lstat, regular file, realpath, then size against the size seen at
// selection. The time is only recorded here, to be compared by later checks.
Result<UploadFileIdentity> check_upload_source(SelectedFile file) {
  // Errors name the absolute path; the path itself is used as given.
  std::error_code ec;
  path shown = std::filesystem::absolute(file.path, ec);
  if (ec) {
    shown = file.path;
  }
  auto st = lstat_at(file.path, shown);
  if (!st) {
    return fail(std::move(st.error()));
  }
  if (!S_ISREG(st->st_mode)) {
    return fail(other_named(kNotRegular, file.relativePath));
  }
  auto canonical = canonical_text(file.path, shown);
  if (!canonical) {
    return fail(std::move(canonical.error()));
  }
  if (size_of(*st) != file.size) {
    return fail(other_named("selected file changed before upload: ", file.relativePath));
  }
  return UploadFileIdentity{std::move(*canonical), std::move(file.relativePath), size_of(*st),
                            unix_nanos_of(st->st_mtim)};
}

// The first failing file ends the loop and its error is returned; no partial list comes back.
Result<std::vector<UploadFileIdentity>> check_upload_source(std::vector<SelectedFile> files) {
  std::vector<UploadFileIdentity> out;
  out.reserve(files.size());
  for (SelectedFile& file : files) {
    auto identity = check_upload_source(std::move(file));
    if (!identity) {
      return fail(std::move(identity.error()));
    }
    out.push_back(std::move(*identity));
  }
  return out;
}

// The checks run in this order: lstat, type, size, canonical path, time. A size change reports
// both sizes, for example "from 10 to 12: name". The given path is both checked and shown in
// errors.
VoidResult recheck_upload_source(path p, UploadFileIdentity identity) {
  auto st = lstat_at(p, p);
  if (!st) {
    return fail(std::move(st.error()));
  }
  if (!S_ISREG(st->st_mode)) {
    return fail(other_named(kNotRegular, identity.name));
  }
  if (size_of(*st) != identity.size) {
    std::string text = "upload source size changed from ";
    text += std::to_string(identity.size);
    text += " to ";
    text += std::to_string(size_of(*st));
    text += ": ";
    text += identity.name;
    return fail(CoreError::other(std::move(text)));
  }
  auto canonical = canonical_text(p, p);
  if (!canonical) {
    return fail(std::move(canonical.error()));
  }
  if (*canonical != identity.canonicalPath) {
    return fail(other_named("upload source path changed after it was queued: ", identity.name));
  }
  if (unix_nanos_of(st->st_mtim) != identity.modifiedUnixNanos) {
    return fail(
        other_named("upload source changed after it was queued; select it again: ", identity.name));
  }
  return {};
}

// The comparison uses fstat of the descriptor actually opened, so it checks the object that will
// be read and not whatever the path names now. An open failure carries only the system's error
// text.
Result<platform::UniqueFd> open_upload_source_blocking(const path& p,
                                                       const UploadFileIdentity& identity) {
  Opened opened = open_and_stat(p);
  if (opened.err != 0) {
    return fail(core_error_from_errno(opened.err));
  }
  const struct stat& st = opened.st;
  if (!S_ISREG(st.st_mode) || size_of(st) != identity.size ||
      unix_nanos_of(st.st_mtim) != identity.modifiedUnixNanos) {
    return fail(other_named("upload source changed while it was being opened: ", identity.name));
  }
  return std::move(opened.fd);
}

// The job captures this coroutine's own copies of p and identity, which stay alive while the
// awaited job runs.
async::Task<Result<platform::UniqueFd>> open_upload_source_checked(path p,
                                                                   UploadFileIdentity identity) {
  if (auto before = detail::precheck_upload_source(p, identity); !before) {
    co_return fail(std::move(before.error()));
  }
  // Both rechecks name a moved path or a changed file before the open's own complaint.
  auto job = [&p, &identity]() -> Result<platform::UniqueFd> {
    Result<platform::UniqueFd> opened = open_upload_source_blocking(p, identity);
    if (VoidResult after = recheck_upload_source(p, identity); !after) {
      return fail(std::move(after.error()));
    }
    return opened;
  };
  co_return co_await async::run_blocking_result(job);
}

}  // namespace tovrel::upload
