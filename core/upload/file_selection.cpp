#include "core/upload/file_selection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/unicode.hpp"
#include "core/platform/unique_fd.hpp"

namespace tovrel::upload {

namespace {

using std::filesystem::path;

std::string shown(const path& p) {
  return utf8_lossy(p.native());
}

// Io "{}: {}": the path, then the system's text.
CoreError io_at(const path& p, int err) {
  std::string text = shown(p);
  text += ": ";
  text += core_error_from_errno(err).text;
  return CoreError::io(std::move(text));
}

CoreError other_at(std::string_view what, const path& p) {
  std::string text(what);
  text += shown(p);
  return CoreError::other(std::move(text));
}

CoreError not_unicode(const path& p) {
  return other_at("upload path is not valid Unicode: ", p);
}

// The last name of a path, ignoring trailing slashes and "." components; none for ".", for a
// path that ends in "..", and for "/".
std::optional<std::string> final_name(std::string_view p) {
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      end = p.size();
    }
    const std::string_view part = p.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = std::string(part);
    }
    start = end + 1;
  }
  if (last == "..") {
    return std::nullopt;
  }
  return last;
}

// A folder still to list, and the upload name of the folder itself.
struct Pending {
  path folder;
  std::string prefix;
  bool root = false;
};

// An entry that was listed but is gone by the time it is looked at: removed, or a folder on its
// path replaced by a file.
bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// push_selected_file, or nothing when the file has vanished and the caller skips such files.
VoidResult push_file(path p, std::string relativePath, std::uint64_t size,
                     std::unordered_set<std::string>& seen, std::vector<SelectedFile>& list,
                     bool skip_vanished) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    const int err = errno;
    if (skip_vanished && vanished(err)) {
      return {};
    }
    return fail(io_at(p, err));
  }
  if (!seen.emplace(resolved.get()).second) {
    return {};
  }
  if (relativePath.size() > kMaxRelativePathBytes) {
    std::string text = "upload path is longer than the server's 32768-byte limit: ";
    text += relativePath;
    return fail(CoreError::other(std::move(text)));
  }
  list.push_back(SelectedFile{std::move(p), std::move(relativePath), size});
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Lists one folder: its files are added in listing order, its sub-folders pushed onto the stack.
// O_NOFOLLOW: a folder swapped for a link after it was listed is refused, not followed.
VoidResult list_folder(const Pending& item, std::vector<Pending>& stack,
                       std::unordered_set<std::string>& seen, std::vector<SelectedFile>& list,
                       CollectOptions options) {
  platform::UniqueFd fd(
      ::open(item.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (options.skip_vanished && !item.root && vanished(err)) {
      return {};
    }
    return fail(io_at(item.folder, err));
  }
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    return fail(io_at(item.folder, errno));
  }
  fd.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(io_at(item.folder, errno));
      }
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    path entry_path = item.folder / name;
    // Before the skip rules, so a badly named entry fails even where it would be skipped.
    if (!is_valid_utf8(name)) {
      return fail(not_unicode(entry_path));
    }
    if (is_ignored_system_file(name)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (options.skip_vanished && vanished(err)) {
        continue;
      }
      return fail(io_at(entry_path, err));
    }
    // Links are never followed; FIFOs, sockets and devices have no content to send.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      continue;
    }
    std::string relative = item.prefix;
    relative += '/';
    relative += name;
    if (S_ISDIR(st.st_mode)) {
      stack.push_back({std::move(entry_path), std::move(relative), false});
      continue;
    }
    if (auto added =
            push_file(std::move(entry_path), std::move(relative),
                      static_cast<std::uint64_t>(st.st_size), seen, list, options.skip_vanished);
        !added) {
      return added;
    }
  }
}

VoidResult walk_folder(path root, std::string name, std::unordered_set<std::string>& seen,
                       std::vector<SelectedFile>& list, CollectOptions options) {
  std::vector<Pending> stack;
  stack.push_back({std::move(root), std::move(name), true});
  while (!stack.empty()) {
    const Pending item = std::move(stack.back());
    stack.pop_back();
    if (auto listed = list_folder(item, stack, seen, list, options); !listed) {
      return listed;
    }
  }
  return {};
}

// The path of the entry a root names, without the trailing slashes and "." components that make
// the system follow a link in its place: "link/" and "link/." name what the link points to, but
// the root is the link. "/" and "." stay as they are.
std::string entry_itself(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    }
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(1);
      continue;
    }
    return std::string(p);
  }
}

VoidResult select_root(const std::string& root_text, std::unordered_set<std::string>& seen,
                       std::vector<SelectedFile>& list, CollectOptions options) {
  path root(root_text);
  const std::string entry = entry_itself(root_text);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    return fail(io_at(root, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return fail(other_at("selected upload roots cannot be symlinks: ", root));
  }
  // Spelt as a folder, a root must be one, as the system itself would have it.
  if (entry.size() != root_text.size() && !S_ISDIR(st.st_mode)) {
    return fail(io_at(root, ENOTDIR));
  }
  const std::optional<std::string> name = final_name(root_text);
  if (name && !is_valid_utf8(*name)) {
    return fail(not_unicode(root));
  }
  if (name && is_ignored_system_file(*name)) {
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    return walk_folder(std::move(root), name.value_or("folder"), seen, list, options);
  }
  if (S_ISREG(st.st_mode)) {
    return push_selected_file(std::move(root), name.value_or("file"),
                              static_cast<std::uint64_t>(st.st_size), seen, list);
  }
  return fail(other_at("upload source must be a regular file or directory: ", root));
}

}  // namespace

bool is_ignored_system_file(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kExact = {
      ".Trashes",         "__MACOSX",
      ".fseventsd",       ".directory",
      ".Spotlight-V100",  ".TemporaryItems",
      ".VolumeIcon.icns", ".com.apple.timemachine.donotpresent",
  };
  static constexpr std::array<std::string_view, 3> kAnyCase = {"thumbs.db", ".ds_store",
                                                               "desktop.ini"};
  if (name.starts_with("._")) {
    return true;
  }
  if (std::ranges::find(kExact, name) != kExact.end()) {
    return true;
  }
  const std::string lower = ascii_lower(name);
  return std::ranges::find(kAnyCase, lower) != kAnyCase.end();
}

VoidResult push_selected_file(path p, std::string relativePath, std::uint64_t size,
                              std::unordered_set<std::string>& seen,
                              std::vector<SelectedFile>& list) {
  return push_file(std::move(p), std::move(relativePath), size, seen, list, false);
}

Result<std::vector<SelectedFile>> collect_upload_files(std::span<const std::string> roots,
                                                       CollectOptions options) {
  std::unordered_set<std::string> seen;
  std::vector<SelectedFile> list;
  for (const std::string& root : roots) {
    if (auto selected = select_root(root, seen, list, options); !selected) {
      return fail(std::move(selected.error()));
    }
  }
  if (list.empty()) {
    return fail(CoreError::other("no files selected"));
  }
  // std::string compares as unsigned bytes: UTF-8 byte order.
  std::ranges::stable_sort(list, {}, &SelectedFile::relativePath);
  return list;
}

}  // namespace tovrel::upload
