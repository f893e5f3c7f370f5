#include "core/download/partial_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/base/unicode.hpp"
#include "core/base/uuid.hpp"
#include "core/download/chunked_download.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/resume_sidecar.hpp"
#include "core/download/state_file.hpp"
#include "core/platform/durable_fs.hpp"

namespace tovrel::download {

namespace {

namespace fs = std::filesystem;

struct ActivePathRegistry {
  std::mutex mutex;
  std::set<fs::path> paths;
};

// Never destroyed: claims may still be given up while the process exits.
ActivePathRegistry& registry() {
  static auto* instance = new ActivePathRegistry;
  return *instance;
}

void remove_active_path(const fs::path& path) noexcept {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  r.paths.erase(path);
}

}  // namespace

ActivePathClaim::ActivePathClaim(ActivePathClaim&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      owns_(std::exchange(other.owns_, false)) {}

ActivePathClaim& ActivePathClaim::operator=(ActivePathClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

ActivePathClaim::~ActivePathClaim() {
  release();
}

void ActivePathClaim::release() noexcept {
  // The lock goes first, so that whoever claims the path next can take it.
  fd_.reset();
  if (std::exchange(owns_, false)) {
    remove_active_path(path_);
  }
}

std::optional<ActivePathClaim> register_active_path(fs::path path) {
  auto& r = registry();
  {
    const std::lock_guard lock(r.mutex);
    if (!r.paths.insert(path).second) {
      return std::nullopt;
    }
  }
  return ActivePathClaim(std::move(path));
}

void release_active_path(ActivePathClaim claim) {
  claim.release();
}

std::size_t active_path_count() {
  auto& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.paths.size();
}

namespace {

constexpr std::string_view kPrefix = ".tovrel-";
constexpr std::string_view kPartExt = ".part";
constexpr std::string_view kSidecarExt = ".resume.json";

// The sidecar's name beside a partial's, by the sidecar rule itself.
std::string sidecar_name(std::string_view partial_name) {
  return resume_sidecar_path(fs::path(partial_name)).string();
}

CoreError io_with(std::string_view what, const fs::path& path, std::string_view system) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += system;
  return core_error_from_io_text(std::move(text));
}

bool is_candidate(std::string_view name, std::string_view key) {
  return is_partial_name_of(name, key);
}

// The partial file's name of a sidecar name (the sidecar rule backwards); empty when name is not
// one of a sidecar.
std::string partial_of_sidecar(std::string_view name) {
  if (!name.ends_with(kSidecarExt)) {
    return {};
  }
  std::string partial(name.substr(0, name.size() - kSidecarExt.size()));
  partial += kPartExt;
  return partial;
}

// A sidecar of a candidate name of this file, whatever stands at that name.
bool is_family_sidecar(std::string_view name, std::string_view key) {
  const std::string partial = partial_of_sidecar(name);
  return !partial.empty() && is_candidate(partial, key) && sidecar_name(partial) == name;
}

bool is_partial_of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

bool regular_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Locks the open partial file; false when another open file description holds it.
std::expected<bool, int> try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Compatible {
  std::string name;
  struct timespec mtime {};
};

struct Incompatible {
  std::string name;
  bool multi_link = false;
};

struct Inputs {
  int dir;
  fs::path folder;
  std::uint64_t size;
  std::uint64_t chunk_size;
  std::uint64_t chunk_count;
  std::string key;
};

bool state_fits(const std::string& bytes, const Inputs& in) {
  auto state = read_download_resume_state(bytes);
  return state && resume_state_matches(*state, in.key, in.size, in.chunk_size, in.chunk_count);
}

// Whether a sidecar says that its partial belongs to another file: a name can fit two keys
// ("-p1-00000000-abc" ends the names of key "abc" and of key "p1-00000000-abc").
bool names_another_file(const std::string& bytes, const Inputs& in) {
  auto state = read_download_resume_state(bytes);
  return state && state->fileKey != in.key;
}

// The second look at an incompatible pair, under its claim: removes it when it is still what the
// first look saw and nobody else holds it. True when the partial's name went.
Result<bool> remove_incompatible(const Inputs& in, const Incompatible& pair) {
  auto claim = register_active_path(in.folder / pair.name);
  if (!claim) {
    return false;
  }
  platform::UniqueFd fd(::openat(in.dir, pair.name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return false;
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !is_partial_of_size(opened, in.size)) {
    return false;
  }
  auto locked = try_lock(fd.get());
  if (!locked || !*locked) {
    return false;
  }
  claim->attach(std::move(fd));
  const bool multi_link = opened.st_nlink > 1;
  const std::string sidecar = sidecar_name(pair.name);
  if (!multi_link) {
    if (!regular_at(in.dir, sidecar)) {
      return false;
    }
    auto bytes = read_state_file_at(in.dir, sidecar, kMaxResumeSidecarBytes);
    if (!bytes) {
      return fail(
          io_with("read incompatible download resume", in.folder / sidecar, bytes.error().text));
    }
    if (!*bytes) {
      return false;
    }
    // An empty file's state may match although its chunk count kept it from being reused.
    if (state_fits(**bytes, in) || names_another_file(**bytes, in)) {
      return false;
    }
  }
  // The name must still be the file that was looked at and locked.
  struct stat named {};
  if (::fstatat(in.dir, pair.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, opened)) {
    return false;
  }
  if (::unlinkat(in.dir, pair.name.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return fail(io_with("remove incompatible download partial", claim->path(),
                        core_error_from_errno(err).text));
  }
  // A partial with another link is a publish cut off halfway: its sidecar belongs to no leftover
  // any more and the other name keeps the content, so only this name goes.
  if (!multi_link && ::unlinkat(in.dir, sidecar.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return fail(io_with("remove incompatible download resume", in.folder / sidecar,
                        core_error_from_errno(err).text));
  }
  return true;
}

enum class SidecarKind { Absent, Regular, Other };

// What stands at a sidecar name; Other also when it cannot be looked at.
SidecarKind sidecar_kind(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? SidecarKind::Absent : SidecarKind::Other;
  }
  return S_ISREG(st.st_mode) ? SidecarKind::Regular : SidecarKind::Other;
}

// The second look at a leftover that no run can resume (no sidecar, or not of the file's length:
// a run killed between making it and saving its first sidecar, or while sizing it), under its
// claim and its lock: removed with its sidecar when it still is one. A lock held elsewhere means
// a download is writing it, and it stays. True when its name went.
Result<bool> remove_unresumable(const Inputs& in, const std::string& name) {
  auto claim = register_active_path(in.folder / name);
  if (!claim) {
    return false;
  }
  platform::UniqueFd fd(
      ::openat(in.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return false;
  }
  auto locked = try_lock(fd.get());
  if (!locked || !*locked) {
    return false;
  }
  claim->attach(std::move(fd));
  // Looked at only under the lock: its writer may have sized it and saved its sidecar since.
  struct stat opened {};
  if (::fstat(claim->fd(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    return false;
  }
  const std::string sidecar = sidecar_name(name);
  const SidecarKind kind = sidecar_kind(in.dir, sidecar);
  if (kind == SidecarKind::Other ||
      (kind == SidecarKind::Regular && is_partial_of_size(opened, in.size))) {
    return false;
  }
  if (kind == SidecarKind::Regular) {
    auto bytes = read_state_file_at(in.dir, sidecar, kMaxResumeSidecarBytes);
    if (bytes && (!*bytes || names_another_file(**bytes, in))) {
      return false;
    }
  }
  struct stat named {};
  if (::fstatat(in.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, opened)) {
    return false;
  }
  if (::unlinkat(in.dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return fail(io_with("remove incompatible download partial", claim->path(),
                        core_error_from_errno(err).text));
  }
  if (kind == SidecarKind::Regular && regular_at(in.dir, sidecar) &&
      ::unlinkat(in.dir, sidecar.c_str(), 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return fail(io_with("remove incompatible download resume", in.folder / sidecar,
                        core_error_from_errno(err).text));
  }
  return true;
}

// A sidecar whose partial file is gone: the partial was published (or removed) and the run was
// killed before it removed the sidecar too. Nothing can resume from it, so it goes, under the
// claim of its partial's name; failures leave it where it is.
void remove_orphaned_sidecar(const Inputs& in, const std::string& sidecar) {
  const std::string partial = partial_of_sidecar(sidecar);
  auto absent = [&] {
    struct stat st {};
    return ::fstatat(in.dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  if (!absent()) {
    return;
  }
  auto claim = register_active_path(in.folder / partial);
  if (!claim || !absent() || !regular_at(in.dir, sidecar)) {
    return;
  }
  ::unlinkat(in.dir, sidecar.c_str(), 0);
}

// Claims and opens a compatible leftover; none when it is held, changed or locked elsewhere.
std::optional<ActivePathClaim> reuse(const Inputs& in, const std::string& name) {
  auto claim = register_active_path(in.folder / name);
  if (!claim) {
    return std::nullopt;
  }
  platform::UniqueFd fd(
      ::openat(in.dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_partial_of_size(st, in.size) || st.st_nlink != 1) {
    return std::nullopt;
  }
  // O_NONBLOCK only kept the open from waiting; the writers want ordinary I/O.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  auto locked = try_lock(fd.get());
  if (!locked || !*locked) {
    return std::nullopt;
  }
  claim->attach(std::move(fd));
  return claim;
}

// Claims name and creates it empty; none when it is held, exists or is locked elsewhere.
Result<std::optional<ActivePathClaim>> create_new(const Inputs& in, const std::string& name) {
  auto claim = register_active_path(in.folder / name);
  if (!claim) {
    return std::nullopt;
  }
  platform::UniqueFd fd(::openat(
      in.dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    if (errno == EEXIST) {
      return std::nullopt;
    }
    return fail(core_error_from_errno(errno));
  }
  auto locked = try_lock(fd.get());
  if (!locked) {
    return fail(core_error_from_errno(locked.error()));
  }
  if (!*locked) {
    return std::nullopt;
  }
  // Until it was locked, another process could take the new empty file for a leftover without a
  // sidecar and remove it: then it is not used, and the next name is tried.
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd.get(), &opened) != 0 ||
      ::fstatat(in.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named)) {
    return std::nullopt;
  }
  claim->attach(std::move(fd));
  return claim;
}

// The names in the folder that may be partial files, read through a description of its own so
// that the listing never moves another user's offset.
Result<std::vector<std::string>> list_partial_names(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return fail(core_error_from_errno(errno));
  }
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int err = errno;
    ::close(listing);
    return fail(core_error_from_errno(err));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(core_error_from_errno(errno));
      }
      return names;
    }
    std::string name(entry->d_name);
    if (const auto target = platform::replace_temporary_target(name);
        target && target->starts_with(kPrefix)) {
      names.push_back(std::move(name));  // a sidecar's temporary file
      continue;
    }
    if (name.starts_with(kPrefix) && is_valid_utf8(name)) {
      names.push_back(std::move(name));
    }
  }
}

// The candidates of the folder in listing order, sorted into compatible and incompatible ones,
// and the sidecars of the file's own partial names.
struct Candidates {
  std::vector<Compatible> compatible;
  std::vector<Incompatible> incompatible;
  std::vector<std::string> unresumable;
  std::vector<std::string> sidecars;
};

VoidResult list_candidates(const Inputs& in, PartialNameCache* cache,
                           const PartialNameCache::FolderId& folder_id, Candidates& found) {
  auto names =
      cache != nullptr ? cache->names(folder_id, in.dir, in.key) : list_partial_names(in.dir);
  if (!names) {
    return fail(std::move(names.error()));
  }
  for (const std::string& name : *names) {
    if (is_state_file_temporary(name, kSidecarExt)) {
      // A sidecar's temporary file, left by a save that was killed halfway.
      platform::remove_stale_replace_temporary_at(in.dir, name);
      continue;
    }
    if (is_family_sidecar(name, in.key)) {
      found.sidecars.push_back(name);
      continue;
    }
    if (!is_candidate(name, in.key)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(in.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const std::string sidecar = sidecar_name(name);
    if (!is_partial_of_size(st, in.size)) {
      if (st.st_nlink == 1 && sidecar_kind(in.dir, sidecar) != SidecarKind::Other) {
        found.unresumable.push_back(name);
      }
      continue;
    }
    if (st.st_nlink > 1) {
      found.incompatible.push_back({name, true});
      continue;
    }
    switch (sidecar_kind(in.dir, sidecar)) {
      case SidecarKind::Absent:
        found.unresumable.push_back(name);
        continue;
      case SidecarKind::Other:
        continue;
      case SidecarKind::Regular:
        break;
    }
    auto bytes = read_state_file_at(in.dir, sidecar, kMaxResumeSidecarBytes);
    if (bytes && !*bytes) {
      continue;  // no longer a regular file: left alone
    }
    if (bytes && in.chunk_count != 0 && state_fits(**bytes, in)) {
      found.compatible.push_back({name, st.st_mtim});
    } else {
      found.incompatible.push_back({name, false});
    }
  }
  return {};
}

bool newer(const Compatible& a, const Compatible& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) {
    return a.mtime.tv_sec > b.mtime.tv_sec;
  }
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

std::string new_partial_name(std::string_view local_id, std::string_view tag,
                             const std::string* random, std::string_view key) {
  std::string name(kPrefix);
  name += local_id;
  name += '-';
  name += tag;
  name += '-';
  if (random != nullptr) {
    name += *random;
    name += '-';
  }
  name += key;
  name += kPartExt;
  return name;
}

// Bounds the random names only against a file system that reports every name as taken.
constexpr int kMaxRandomNames = 1000;

Result<ActivePathClaim> choose_partial_file(const DestinationFolder& folder,
                                            const std::string& download_id,
                                            const std::string& task_id, std::uint64_t chunk_size,
                                            const api::ManifestFile& file,
                                            PartialNameCache* cache) {
  fs::path folder_path = folder.folder_path();
  if (folder_path.empty()) {
    folder_path = ".";
  }
  Inputs in{folder.folder.get(),
            folder_path,
            file.sizeBytes,
            chunk_size,
            download_chunk_count(file, chunk_size),
            download_file_key(file)};

  std::string tag = "p";
  tag += std::to_string(::getpid());
  tag += '-';
  tag += crc32_hex(crc32_update(0, task_id.data(), task_id.size()));
  const std::string local_id = sanitize_local_id(download_id);

  PartialNameCache::FolderId folder_id;
  if (cache != nullptr) {
    auto id = PartialNameCache::folder_id(in.dir);
    if (!id) {
      return fail(std::move(id.error()));
    }
    folder_id = *id;
  }
  // A partial of this run that goes on the way (one an earlier file of the key left) leaves the
  // cache with its name.
  auto gone = [&](const std::string& name) {
    if (cache != nullptr) {
      cache->forget(folder_id, name, in.key);
    }
  };

  Candidates found;
  if (auto listed = list_candidates(in, cache, folder_id, found); !listed) {
    return fail(std::move(listed.error()));
  }
  for (const auto& sidecar : found.sidecars) {
    remove_orphaned_sidecar(in, sidecar);
  }
  for (const auto& pair : found.incompatible) {
    auto removed = remove_incompatible(in, pair);
    if (!removed) {
      return fail(std::move(removed.error()));
    }
    if (*removed) {
      gone(pair.name);
    }
  }
  for (const auto& name : found.unresumable) {
    auto removed = remove_unresumable(in, name);
    if (!removed) {
      return fail(std::move(removed.error()));
    }
    if (*removed) {
      gone(name);
    }
  }
  std::stable_sort(found.compatible.begin(), found.compatible.end(), newer);
  for (const auto& candidate : found.compatible) {
    if (auto claim = reuse(in, candidate.name)) {
      return std::move(*claim);
    }
  }

  auto fresh = create_new(in, new_partial_name(local_id, tag, nullptr, in.key));
  for (int attempt = 0; fresh && !*fresh && attempt < kMaxRandomNames; ++attempt) {
    std::string random;
    try {
      random = new_uuid_v4();
    } catch (const std::exception& e) {
      return fail(core_error_from_io_text(e.what()));
    }
    fresh = create_new(in, new_partial_name(local_id, tag, &random, in.key));
  }
  if (!fresh) {
    return fail(std::move(fresh.error()));
  }
  if (!*fresh) {
    return fail(core_error_from_errno(EEXIST));
  }
  if (cache != nullptr) {
    cache->add(folder_id, (*fresh)->path().filename().string(), in.key);
  }
  return std::move(**fresh);
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_id(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_id_char);
}

bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text.substr(i, 1))) {
      return false;
    }
  }
  return true;
}

// "{id}-p{pid}-{crc}": what comes before the key (and the random part) of a new name.
bool is_id_and_tag(std::string_view text) {
  constexpr std::size_t kCrc = 8;
  if (text.size() < kCrc + 1 || !is_lower_hex(text.substr(text.size() - kCrc)) ||
      text[text.size() - kCrc - 1] != '-') {
    return false;
  }
  text.remove_suffix(kCrc + 1);
  const std::size_t p = text.rfind("-p");
  return p != std::string_view::npos && is_digits(text.substr(p + 2)) && is_id(text.substr(0, p));
}

// Whether the body of a name (between ".tovrel-" and ".part") is one of a partial of fileKey.
bool is_partial_body_of(std::string_view body, std::string_view fileKey) {
  if (fileKey.empty()) {
    return false;
  }
  if (body == fileKey) {
    return true;
  }
  if (body.size() < fileKey.size() + 1 || !body.ends_with(fileKey) ||
      body[body.size() - fileKey.size() - 1] != '-') {
    return false;
  }
  std::string_view head = body.substr(0, body.size() - fileKey.size() - 1);
  if (is_id_and_tag(head)) {
    return true;
  }
  constexpr std::size_t kUuid = 36;
  return head.size() > kUuid + 1 && head[head.size() - kUuid - 1] == '-' &&
         is_lower_uuid(head.substr(head.size() - kUuid)) &&
         is_id_and_tag(head.substr(0, head.size() - kUuid - 1));
}

}  // namespace

bool is_partial_name_of(std::string_view name, std::string_view fileKey) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kPartExt)) {
    return false;
  }
  std::string_view body = name.substr(kPrefix.size());
  body.remove_suffix(std::min(body.size(), kPartExt.size()));
  return is_partial_body_of(body, fileKey);
}

bool is_state_file_temporary(std::string_view name, std::string_view suffix) {
  const auto target = platform::replace_temporary_target(name);
  if (!target || !target->starts_with(kPrefix) || !target->ends_with(suffix) ||
      target->size() < kPrefix.size() + suffix.size()) {
    return false;
  }
  return is_id(target->substr(kPrefix.size(), target->size() - kPrefix.size() - suffix.size()));
}

Result<PartialNameCache::FolderId> PartialNameCache::folder_id(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    return fail(core_error_from_errno(errno));
  }
  return FolderId{st.st_dev, st.st_ino};
}

void PartialNameCache::Folder::insert(std::string name) {
  const std::size_t place = names.size();
  std::string_view body = name;
  if (platform::replace_temporary_target(body)) {
    temporaries.push_back(place);
  } else if (body.starts_with(kPrefix) &&
             (body.ends_with(kPartExt) || body.ends_with(kSidecarExt))) {
    body.remove_prefix(kPrefix.size());
    body.remove_suffix(body.ends_with(kPartExt) ? kPartExt.size() : kSidecarExt.size());
    // A key is the whole body or a tail of it after a "-" (is_partial_name_of); a sidecar goes
    // by the body of its partial.
    for (std::size_t from = 0;;) {
      const std::string_view key = body.substr(from);
      if (is_partial_body_of(body, key)) {
        byKey[std::string(key)].push_back(place);
      }
      const std::size_t dash = body.find('-', from);
      if (dash == std::string_view::npos) {
        break;
      }
      from = dash + 1;
    }
  }
  names.push_back(std::move(name));
}

Result<std::vector<std::string>> PartialNameCache::names(const FolderId& id, int dir,
                                                         std::string_view fileKey) {
  // Held across the first listing, so that files of one folder wait for it instead of each
  // listing the folder themselves.
  std::lock_guard lock(mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) {
    auto listed = list_partial_names(dir);
    if (!listed) {
      return fail(std::move(listed.error()));
    }
    Folder folder;
    for (std::string& name : *listed) {
      folder.insert(std::move(name));
    }
    it = folders_.emplace(id, std::move(folder)).first;
  }
  const Folder& folder = it->second;
  const std::string key(fileKey);
  std::vector<std::size_t> places = folder.temporaries;
  if (auto listed = folder.byKey.find(key); listed != folder.byKey.end()) {
    places.insert(places.end(), listed->second.begin(), listed->second.end());
    std::ranges::sort(places);
  }
  const auto own = folder.own.find(key);
  std::vector<std::string> out;
  out.reserve(places.size() + (own != folder.own.end() ? own->second.size() : 0));
  for (const std::size_t place : places) {
    out.push_back(folder.names[place]);
  }
  if (own != folder.own.end()) {
    out.insert(out.end(), own->second.begin(), own->second.end());
  }
  return out;
}

void PartialNameCache::add(const FolderId& id, std::string name, std::string_view fileKey) {
  std::lock_guard lock(mutex_);
  if (auto it = folders_.find(id); it != folders_.end()) {
    it->second.own[std::string(fileKey)].push_back(std::move(name));
  }
}

void PartialNameCache::forget(const FolderId& id, std::string_view name, std::string_view fileKey) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) {
    return;
  }
  auto& own = it->second.own;
  auto names = own.find(std::string(fileKey));
  if (names == own.end()) {
    return;
  }
  if (auto at = std::ranges::find(names->second, name); at != names->second.end()) {
    names->second.erase(at);
    if (names->second.empty()) {
      own.erase(names);
    }
  }
}

Result<ActivePathClaim> prepare_partial_file_blocking(
    const DestinationFolder& folder, const std::string& downloadId, const std::string& taskId,
    std::uint64_t chunkSize, const api::ManifestFile& file, PartialNameCache* cache) {
  return choose_partial_file(folder, downloadId, taskId, chunkSize, file, cache);
}

async::Task<Result<ActivePathClaim>> prepare_partial_file(
    const DestinationFolder& folder, std::string downloadId, std::string taskId,
    std::uint64_t chunkSize, api::ManifestFile file, std::shared_ptr<PartialNameCache> cache) {
  // The job borrows from this frame, which waits for it.
  co_return co_await async::run_blocking_result(
      [&folder, &downloadId, &taskId, chunkSize, &file, &cache] {
        return choose_partial_file(folder, downloadId, taskId, chunkSize, file, cache.get());
      });
}

}  // namespace tovrel::download
