#pragma once
// Turns the paths a user named into the exact, sorted list of files that one transfer carries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// The longest upload name the service accepts, in bytes of UTF-8.
inline constexpr std::size_t kMaxRelativePathBytes = 32768;

// Operating-system metadata that never travels: AppleDouble companions ("._x"), a few exact
// names, and "thumbs.db", ".ds_store" and "desktop.ini" in any ASCII letter case.
bool is_ignored_system_file(std::string_view name);

// Adds one file unless its canonical path is already in `seen`: the first way by which a file was
// reached wins. `seen` holds the canonical paths' raw bytes, so two different names never merge.
// Io "{path}: {error}" when the canonical path cannot be resolved; Other when `relativePath` is
// longer than kMaxRelativePathBytes.
VoidResult push_selected_file(std::filesystem::path path, std::string relativePath,
                              std::uint64_t size, std::unordered_set<std::string>& seen,
                              std::vector<SelectedFile>& list);

struct CollectOptions {
  // Leave out an entry of a walked folder that disappears (ENOENT, ENOTDIR) between its folder's
  // listing and its own metadata read, canonicalisation or listing, instead of failing. For a
  // folder that keeps changing while it is read (the watch); a push wants the whole of what it
  // named and keeps this off. Roots themselves still fail.
  bool skip_vanished = false;
};

// Expands the roots (files and folders, as given, in order) into regular files: folders are
// walked depth first, links, FIFOs, sockets, devices and ignored names are left out, files
// reached twice are listed once. The result is never empty and is sorted stably by relativePath,
// byte by byte. Any failure ends the whole selection. Blocking; runs on the caller's thread.
Result<std::vector<SelectedFile>> collect_upload_files(std::span<const std::string> roots,
                                                       CollectOptions options = {});

}  // namespace tovrel::upload
