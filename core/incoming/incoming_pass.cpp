/*
 * One pass first gathers ids: the requested one alone, or every page of list_incoming until no
 * cursor comes back. It then visits each id in order, checking the stop flag before each. A visit
 * checks the session, skips receipts already closed, fetches the live package, gives it a folder
 * (a new one via choose_folder, or the saved one via recheck_folder), then hands it to
 * receive_incoming_package. Each change to state.packages is saved with persist_live_state before
 * the next step, so the checkpoint names every folder this code has made. Service calls go through
 * call_unless_stopped with run.stop and run.api.
 */
#include "core/incoming/incoming_pass.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/api/incoming.hpp"
#include "core/async/runtime.hpp"
#include "core/incoming/package_names.hpp"
#include "core/incoming/service_call.hpp"
#include "core/incoming/session_check.hpp"

namespace tovrel::incoming {

namespace fs = std::filesystem;

namespace {

// With a requested transfer, no listing is done at all. Ids are kept in listing order, duplicates
// included.
async::Task<Result<std::vector<std::string>>> list_ids(const IncomingRun& run) {
  if (run.requested) {
    co_return std::vector<std::string>{*run.requested};
  }
  std::vector<std::string> ids;
  // Every nextCursor followed so far; a cursor seen again would otherwise make the loop fetch the
  // same pages forever.
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (;;) {
    auto call = api::list_incoming(run.api, cursor);
    auto page = co_await call_unless_stopped(std::move(call), run.stop, run.api);
    if (!page) {
      co_return fail(std::move(page.error()));
    }
    for (auto& package : page->packages) {
      ids.push_back(std::move(package.id));
    }
    if (!page->nextCursor) {
      co_return ids;
    }
    // Example: pages return cursors "a", then "b", then "a" again; the third insert fails and the
    // pass ends with an Other error.
    if (!cursors.insert(*page->nextCursor).second) {
      co_return fail(CoreError::other("Incoming pagination did not advance."));
    }
    cursor = std::move(page->nextCursor);
  }
}

// Whether an entry of that name is there (whatever it is); Io for anything but "not found".
async::Task<Result<bool>> entry_exists(fs::path path) {
  // lstat does not follow a final link, so a dangling link or a plain file of that name also
  // counts as present.
  auto look = [path]() -> Result<bool> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      return true;
    }
    if (errno == ENOENT) {
      return false;
    }
    return fail(core_error_from_errno(errno));
  };
  co_return co_await async::run_blocking_result(std::move(look));
}

// Creates the one folder (not its parents): true when made, false when the name is taken.
async::Task<Result<bool>> make_folder(fs::path path) {
  auto make = [path]() -> Result<bool> {
    // Only the last component is made; EEXIST covers any kind of entry, which makes the caller try
    // the next suffix.
    if (::mkdir(path.c_str(), 0777) == 0) {
      return true;
    }
    if (errno == EEXIST) {
      return false;
    }
    return fail(core_error_from_errno(errno));
  };
  co_return co_await async::run_blocking_result(std::move(make));
}

// Gives the package a folder of its own, made by this call, and records it at once.
async::Task<VoidResult> choose_folder(const IncomingRun& run, const api::LivePackage& live,
                                      MirrorState& state) {
  // The base is checked first, so a bad name fails before any folder is made.
  if (!is_safe_windows_name(live.folderName)) {
    co_return fail(CoreError::other("Invalid package folder name."));
  }
  // Up to kMaxPackageFolderSuffix + 1 names are tried: "Photos", "Photos_1", "Photos_2" and so on,
  // the first that mkdir creates wins.
  for (unsigned i = 0; i <= kMaxPackageFolderSuffix; ++i) {
    std::string candidate = package_folder_candidate(live.folderName, i);
    if (!is_safe_windows_name(candidate)) {
      co_return fail(CoreError::other("Invalid package folder name."));
    }
    auto made = co_await make_folder(run.destination / candidate);
    if (!made) {
      co_return fail(std::move(made.error()));
    }
    if (!*made) {
      continue;
    }
    // A fresh receipt: nothing received, no active download, not closed; saved at once so a later
    // run reuses this folder instead of making another.
    PackageReceipt receipt;
    receipt.folder = std::move(candidate);
    state.packages.insert_or_assign(live.id, std::move(receipt));
    co_return co_await persist_live_state(run.checkpointPath, state);
  }
  co_return fail(CoreError::other("Too many folders with the same package name."));
}

// Keeps the saved folder while something of that name is there (the receiver checks what it
// is); a folder the user deleted makes the package start over in a new one.
async::Task<VoidResult> recheck_folder(const IncomingRun& run, const api::LivePackage& live,
                                       MirrorState& state) {
  // Only reached when visit found a receipt for this id.
  const PackageReceipt& receipt = state.packages.at(live.id);
  if (!is_safe_windows_name(receipt.folder)) {
    co_return fail(CoreError::other("Invalid saved package folder."));
  }
  // A non-directory entry of that name still keeps the receipt here; check_package_folder in
  // receive_incoming_package refuses it later.
  auto exists = co_await entry_exists(run.destination / receipt.folder);
  if (!exists) {
    co_return fail(std::move(exists.error()));
  }
  if (*exists) {
    co_return VoidResult{};
  }
  // Dropping the receipt drops its received ids and active download too, so every file is fetched
  // again into the new folder.
  state.packages.erase(live.id);
  co_return co_await choose_folder(run, live, state);
}

async::Task<VoidResult> visit(const IncomingRun& run, const std::string& id, MirrorState& state) {
  // Checked before each package, ahead of any change to state.
  if (auto session = co_await check_incoming_session(run.api, run.origin, run.userId); !session) {
    co_return session;
  }
  // Closed receipts cost no service call.
  if (auto found = state.packages.find(id); found != state.packages.end() && found->second.closed) {
    co_return VoidResult{};
  }
  auto call = api::get_live_package(run.api, id);
  auto live = co_await call_unless_stopped(std::move(call), run.stop, run.api);
  if (!live) {
    const CoreError& error = live.error();
    // 404 or 410 from the service means the package is gone: skipped in a listed pass, but an
    // error when this transfer was explicitly requested.
    const bool gone =
        error.is(CoreError::Kind::Api) && (error.status == 404 || error.status == 410);
    if (gone && !run.requested) {
      co_return VoidResult{};
    }
    co_return fail(std::move(live.error()));
  }
  // Refuses an answer about a different package than the one asked for.
  if (live->id != id) {
    co_return fail(CoreError::other("Package identity changed."));
  }
  VoidResult placed;
  if (state.packages.contains(id)) {
    placed = co_await recheck_folder(run, *live, state);
  } else {
    placed = co_await choose_folder(run, *live, state);
  }
  if (!placed) {
    co_return placed;
  }
  co_return co_await receive_incoming_package(run, *live, state);
}

}  // namespace

async::Task<VoidResult> run_incoming_pass(const IncomingRun& run, MirrorState& state) {
  auto ids = co_await list_ids(run);
  if (!ids) {
    co_return fail(std::move(ids.error()));
  }
  for (const auto& id : *ids) {
    if (run.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // The first failure ends the pass; changes to earlier packages are already saved.
    if (auto visited = co_await visit(run, id, state); !visited) {
      co_return visited;
    }
  }
  co_return VoidResult{};
}

}  // namespace tovrel::incoming
