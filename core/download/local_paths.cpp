#include "core/download/local_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"
#include "core/base/uuid.hpp"

namespace tovrel::download {

namespace {

constexpr std::string_view kEnginePrefix = ".tovrel-";
// The temporary file of an atomic replace of an engine file: "." and the engine file's name.
constexpr std::string_view kEngineTemporaryPrefix = "..tovrel-";
// The receiver's lock file in its destination.
constexpr std::string_view kIncomingLockName = ".marrowgate-incoming.lock";

bool is_reserved_device(std::string_view piece) {
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string base(piece.substr(0, piece.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  for (std::string_view device : kDevices) {
    if (base == device) {
      return true;
    }
  }
  return false;
}

// A name the engines make or sweep in a destination, which a downloaded file must not take:
// their own files could then be mistaken for it, and it for them. Ignoring ASCII case: FAT and
// exFAT destinations match names that way.
bool is_engine_name(std::string_view piece) {
  const std::string lower = ascii_lower(piece);
  return lower.starts_with(kEnginePrefix) || lower.starts_with(kEngineTemporaryPrefix) ||
         lower == kIncomingLockName;
}

std::optional<std::string> safe_component(std::string_view raw) {
  std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") {
    return std::nullopt;
  }
  std::string piece(trimmed);
  for (char& c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '|') {
      c = '_';
    }
  }
  while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) {
    piece.pop_back();
  }
  if (piece.empty()) {
    return std::nullopt;
  }
  if (is_reserved_device(piece) || is_engine_name(piece)) {
    // Appended rather than inserted in front: GCC -O3 reports a false -Wrestrict on insert.
    std::string prefixed = "_";
    prefixed += piece;
    return prefixed;
  }
  return piece;
}

std::string display(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

bool starts_with_components(const std::filesystem::path& path,
                            const std::filesystem::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (it == path.end() || *it != part) {
      return false;
    }
    ++it;
  }
  return true;
}

CoreError unsafe_component(const std::filesystem::path& current) {
  std::string text = "download folder component is not a safe directory: ";
  text += display(current);
  return CoreError::other(std::move(text));
}

int open_folder_at(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens name under parent as a real folder, creating it when it is missing.
Result<platform::UniqueFd> enter_folder(int parent, const std::string& name,
                                        const std::filesystem::path& current) {
  for (int round = 0; round < 2; ++round) {
    platform::UniqueFd fd(open_folder_at(parent, name));
    if (fd) {
      return fd;
    }
    const int err = errno;
    // ELOOP: a link (O_NOFOLLOW); ENOTDIR: a file, FIFO, device or socket.
    if (err == ELOOP || err == ENOTDIR) {
      return fail(unsafe_component(current));
    }
    if (err != ENOENT || round == 1) {
      return fail(core_error_from_errno(err));
    }
    // Another download may create the same folder at the same moment; the second look then
    // applies the same checks to whatever is there.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(core_error_from_errno(errno));
    }
  }
  return fail(core_error_from_errno(ENOENT));
}

bool is_free(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The stem and the extension (with its dot) of a file name: the text after the last dot, unless
// that dot starts the name.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) {
    return {std::string(name), std::string()};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered(const std::string& stem, std::string_view n, const std::string& ext) {
  std::string name = stem;
  name += " (";
  name += n;
  name += ")";
  name += ext;
  return name;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> safe_relative_path(const api::ManifestFile& file) {
  const bool use_relative =
      file.relativePath.has_value() && !trim_white_space(*file.relativePath).empty();
  std::string source = utf8_lossy(use_relative ? *file.relativePath : file.fileName);
  for (char& c : source) {
    if (c == '\\') {
      c = '/';
    }
  }
  std::vector<std::string> components;
  std::string_view rest = source;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (auto piece = safe_component(rest.substr(0, slash))) {
      components.push_back(std::move(*piece));
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  if (components.empty()) {
    components.emplace_back("download.bin");
  }
  return components;
}

Result<DestinationFolder> prepare_destination_folders_blocking(
    const std::filesystem::path& destination, const std::vector<std::string>& safe_path) {
  // A file straight in the destination has no folder of its own that could lead elsewhere, and
  // resolving the destination's path twice per file would cost a look-up of each of its parts.
  const bool nested = safe_path.size() > 1;
  std::error_code ec;
  std::filesystem::path canonical_destination;
  if (nested) {
    canonical_destination = std::filesystem::canonical(destination, ec);
    if (ec) {
      return fail(core_error_from_io(ec));
    }
  }
  // The destination itself is the user's choice and may be a link; below it nothing is followed.
  platform::UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return fail(core_error_from_errno(errno));
  }
  std::filesystem::path current = destination;
  for (std::size_t i = 0; i + 1 < safe_path.size(); ++i) {
    current /= safe_path[i];
    auto next = enter_folder(folder.get(), safe_path[i], current);
    if (!next) {
      return fail(std::move(next.error()));
    }
    folder = std::move(*next);
  }
  if (nested) {
    const std::filesystem::path canonical_current = std::filesystem::canonical(current, ec);
    if (ec) {
      return fail(core_error_from_io(ec));
    }
    if (!starts_with_components(canonical_current, canonical_destination)) {
      return fail(CoreError::other("download path escapes the selected folder"));
    }
  }
  DestinationFolder out;
  out.folder = std::move(folder);
  out.finalPath = current / (safe_path.empty() ? std::string("download.bin") : safe_path.back());
  return out;
}

async::Task<Result<DestinationFolder>> prepare_destination_folders(
    std::filesystem::path destination, std::vector<std::string> safe_path) {
  // The job borrows from this frame, which waits for it.
  co_return co_await async::run_blocking_result([&destination, &safe_path] {
    return prepare_destination_folders_blocking(destination, safe_path);
  });
}

Result<std::string> next_free_destination(int folder, std::string_view name) {
  std::string first(name);
  if (is_free(folder, first)) {
    return first;
  }
  auto [stem, ext] = split_extension(name);
  if (stem.empty()) {
    stem = "download";
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = numbered(stem, std::to_string(n), ext);
    if (is_free(folder, candidate)) {
      return candidate;
    }
  }
  try {
    return numbered(stem, new_uuid_v4(), ext);
  } catch (const std::exception& e) {
    return fail(core_error_from_io_text(e.what()));
  }
}

Result<platform::NoReplaceRename> publish_download_task(int folder, std::string_view from_name,
                                                        std::string_view to_name) {
  if (!is_plain_name(from_name) || !is_plain_name(to_name)) {
    return fail(core_error_from_errno(EINVAL));
  }
  const std::string from(from_name);
  const std::string to(to_name);
  return platform::rename_no_replace_at(folder, from.c_str(), to.c_str());
}

Result<std::filesystem::path> publish_download_blocking(int folder,
                                                        const std::filesystem::path& folder_path,
                                                        const std::string& partial_name,
                                                        const std::string& chosen_name) {
  // Each round looks for a free name and renames onto it; a name taken between the look and the
  // rename sends it round again.
  for (;;) {
    auto candidate = next_free_destination(folder, chosen_name);
    if (!candidate) {
      return fail(std::move(candidate.error()));
    }
    auto renamed = publish_download_task(folder, partial_name, *candidate);
    if (!renamed) {
      std::string text = "publish download without clobbering ";
      text += display(folder_path / *candidate);
      text += ": ";
      text += renamed.error().text;
      return fail(CoreError::io(std::move(text)));
    }
    if (*renamed == platform::NoReplaceRename::Renamed) {
      return folder_path / *candidate;
    }
  }
}

async::Task<Result<std::filesystem::path>> publish_download(int folder,
                                                            std::filesystem::path folder_path,
                                                            std::string partial_name,
                                                            std::string chosen_name) {
  // The job borrows from this frame, which waits for it.
  auto outcome = co_await async::run_blocking([folder, &folder_path, &partial_name, &chosen_name] {
    return publish_download_blocking(folder, folder_path, partial_name, chosen_name);
  });
  if (!outcome) {
    std::string text = "download commit task panicked: ";
    text += outcome.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*outcome);
}

}  // namespace tovrel::download
