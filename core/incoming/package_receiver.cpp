/*
 * receive_incoming_package checks the package folder once, then loops: with no active download it
 * picks file ids not yet received, finishing when none are left, else asks the service for a live
 * download and saves that in the checkpoint. It then fetches the manifest and downloads into the
 * folder; on success the batch is marked received, saved, its ledger removed, and the loop goes on
 * to the next batch. When the service no longer knows the download id, restart_live_download makes
 * a new one with the same file ids, moving the ledger first. remove_finished_ledgers clears
 * ledgers whose completed files are all received once the package is closed.
 */
#include "core/incoming/package_receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/api/manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/download/download_ledger.hpp"
#include "core/download/download_transfer.hpp"
#include "core/download/local_ids.hpp"
#include "core/incoming/package_names.hpp"
#include "core/incoming/service_call.hpp"
#include "core/incoming/session_check.hpp"
#include "core/platform/whole_file.hpp"
#include "core/progress/transfer_context.hpp"

namespace tovrel::incoming {

namespace fs = std::filesystem;

namespace {

// The service's error code for an unknown download; only this code leads to a restart.
constexpr std::string_view kInvalidDownloadId = "INVALID_DOWNLOAD_ID";

CoreError folder_changed() {
  return CoreError::other("The package folder changed. Choose a safe destination.");
}

// True when `inner` is `outer` or lies below it, compared component by component.
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
  // i advances with o and is checked against inner.end() before use. Example: outer "/d/" gives
  // "/", "d", "" and the empty last element is skipped.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) {
      continue;  // a trailing separator of outer
    }
    if (i == inner.end() || *i != *o) {
      return false;
    }
  }
  return true;
}

// The package folder must still be a real directory (not a link) that resolves to a place
// inside the destination.
async::Task<VoidResult> check_package_folder(fs::path folder, fs::path destination) {
  auto check = [folder, destination]() -> VoidResult {
    struct stat st {};
    // lstat, so a link standing at the folder's name fails the directory test.
    if (::lstat(folder.c_str(), &st) != 0) {
      return fail(core_error_from_errno(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(folder_changed());
    }
    std::error_code ec;
    // canonical resolves links in every component, and the result is compared with destination as
    // given, so destination must already be in resolved form.
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) {
      return fail(core_error_from_io(ec));
    }
    if (!starts_with_components(canonical, destination)) {
      return fail(folder_changed());
    }
    return {};
  };
  co_return co_await async::run_blocking_result(std::move(check));
}

std::vector<std::string> pending_file_ids(const api::LivePackage& live,
                                          const PackageReceipt& receipt) {
  std::vector<std::string> out;
  for (const auto& file : live.files) {
    // A batch holds at most kMaxLiveDownloadFiles ids; the rest are picked up in a later round
    // once this batch is received.
    if (out.size() == kMaxLiveDownloadFiles) {
      break;
    }
    if (!receipt.received.contains(file.fileId)) {
      out.push_back(file.fileId);
    }
  }
  return out;
}

// The manifest of one live download and the download itself, as one step. `manifest_fetched`
// tells the caller whether the manifest came.
async::Task<VoidResult> fetch_live_download(const IncomingRun& run, std::string download_id,
                                            fs::path folder, bool& manifest_fetched) {
  auto manifest =
      co_await api::fetch_manifest_pages(run.api, download_id, api::ManifestKind::Manifest);
  if (!manifest) {
    co_return fail(std::move(manifest.error()));
  }
  // Set only after the manifest arrives; the caller uses it to reset its count of restarts in a
  // row.
  manifest_fetched = true;
  auto context = download::new_download_context(*manifest, run.sink, run.taskId, run.api);
  // With keepLedger set, this code removes the ledger only through remove_download_ledger after
  // the checkpoint records the files.
  download::DownloadJob job{.taskId = run.taskId,
                            .downloadId = std::move(download_id),
                            .destination = std::move(folder),
                            .api = run.api,
                            .stop = run.stop,
                            .keepLedger = true};
  co_return co_await download::download_transfer(std::move(*manifest), std::move(job),
                                                 std::move(context));
}

// A new live download of the same file ids in place of one the service no longer knows: the
// ledger moves to the new id before the checkpoint names it, so finished files stay finished.
async::Task<VoidResult> restart_live_download(const IncomingRun& run,
                                              const std::string& transfer_id,
                                              const fs::path& folder, PackageReceipt& receipt,
                                              MirrorState& state) {
  // A copy, because receipt.active is replaced below.
  const ActiveDownload old = *receipt.active;
  auto call = api::create_live_download(run.api, transfer_id, old.file_ids);
  auto created = co_await call_unless_stopped(std::move(call), run.stop, run.api);
  if (!created) {
    co_return fail(std::move(created.error()));
  }
  // The ledger is saved under the new id before the checkpoint names it; a run stopped in between
  // still has the old checkpoint entry and the old ledger.
  auto ledger = co_await download::load_download_ledger(
      download::download_ledger_path(folder, old.download_id), old.download_id);
  ledger.downloadId = created->downloadId;
  auto moved = co_await download::persist_download_ledger(
      download::download_ledger_path(folder, created->downloadId), ledger);
  if (!moved) {
    co_return moved;
  }
  receipt.active = ActiveDownload{created->downloadId, old.file_ids};
  auto saved = co_await persist_live_state(run.checkpointPath, state);
  if (!saved) {
    co_return saved;
  }
  // Removing the old ledger comes last and its result is ignored; a leftover is cleared later by
  // remove_finished_ledgers once its files are all received.
  co_await download::remove_download_ledger(folder, old.download_id);
  co_return VoidResult{};
}

}  // namespace

namespace {

// Whether the ledger file `name` in folder belongs to a live download whose files are all
// received.
bool is_finished_ledger(const fs::path& folder, const std::string& name,
                        const std::set<std::string>& received_keys) {
  // Any failure to open or read just means the ledger is kept.
  auto fd = platform::open_regular_no_follow(folder / name, O_RDONLY);
  if (!fd) {
    return false;
  }
  auto bytes = platform::read_all(fd->get(), download::kMaxDownloadLedgerBytes);
  if (!bytes) {
    return false;
  }
  auto ledger = download::read_download_ledger(*bytes);
  // The ledger's own downloadId must map to this very file name, so a ledger under another name is
  // never removed.
  if (!ledger || ledger->completed.empty() ||
      download::download_ledger_path(folder, ledger->downloadId).filename() != name) {
    return false;
  }
  return std::ranges::all_of(ledger->completed, [&](const download::DownloadCompletedFile& f) {
    // The part of each completed fileKey before its last ':' must be a key made from a received
    // id; a key with no ':' makes the ledger unfinished.
    const auto colon = f.fileKey.rfind(':');
    return colon != std::string::npos && received_keys.contains(f.fileKey.substr(0, colon));
  });
}

}  // namespace

async::Task<void> remove_finished_ledgers(fs::path folder, std::set<std::string> received) {
  // Captures by reference; the job is awaited below, so folder and received outlive it.
  auto job = [&folder, &received] {
    std::set<std::string> keys;
    for (const auto& id : received) {
      api::ManifestFile file;
      file.fileId = id;
      keys.insert(download::download_file_key(file));
    }
    std::error_code ec;
    // A directory error ends the scan quietly; unlink results are ignored too.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".tovrel-") && name.ends_with(".download.json") &&
          is_finished_ledger(folder, name, keys)) {
        ::unlink((folder / name).c_str());
      }
    }
  };
  co_await async::run_blocking(job);
}

async::Task<VoidResult> receive_incoming_package(const IncomingRun& run,
                                                 const api::LivePackage& live, MirrorState& state) {
  auto found = state.packages.find(live.id);
  if (found == state.packages.end()) {
    co_return fail(CoreError::other("no receipt for the package"));
  }
  PackageReceipt& receipt = found->second;
  // The folder name comes from the checkpoint file, so it is checked again before use.
  if (!is_safe_windows_name(receipt.folder)) {
    co_return fail(CoreError::other("Invalid saved package folder."));
  }
  const fs::path folder = run.destination / receipt.folder;
  if (auto checked = co_await check_package_folder(folder, run.destination); !checked) {
    co_return checked;
  }

  // Counts restarts since the last manifest arrived; only unknown-id failures with no manifest in
  // between add up.
  unsigned restarts_in_row = 0;
  for (;;) {
    // Uses the checkpoint's origin and user id, and runs before every round.
    if (auto session = co_await check_incoming_session(run.api, state.origin, state.user_id);
        !session) {
      co_return session;
    }
    if (!receipt.active) {
      auto pending = pending_file_ids(live, receipt);
      // Example: all ids received but the sender has not closed the package: closed stays false
      // and the package is visited again next pass.
      if (pending.empty()) {
        if (live.closed) {
          // Ledgers are cleared only once the sender has closed the package.
          co_await remove_finished_ledgers(folder, receipt.received);
        }
        receipt.closed = live.closed;
        co_return co_await persist_live_state(run.checkpointPath, state);
      }
      auto call = api::create_live_download(run.api, live.id, pending);
      auto created = co_await call_unless_stopped(std::move(call), run.stop, run.api);
      if (!created) {
        co_return fail(std::move(created.error()));
      }
      // Saved before any download starts, so an interrupted run resumes with the same download id.
      receipt.active = ActiveDownload{std::move(created->downloadId), std::move(pending)};
      if (auto saved = co_await persist_live_state(run.checkpointPath, state); !saved) {
        co_return saved;
      }
    }

    // A copy, because receipt.active is reset on success.
    const ActiveDownload current = *receipt.active;
    bool manifest_fetched = false;
    auto step = fetch_live_download(run, current.download_id, folder, manifest_fetched);
    auto fetched = co_await call_unless_stopped(std::move(step), run.stop, run.api);
    if (manifest_fetched) {
      restarts_in_row = 0;
    }
    if (fetched) {
      // On success every id of the batch counts as received; continue then picks the next batch or
      // finishes.
      receipt.received.insert(current.file_ids.begin(), current.file_ids.end());
      receipt.active.reset();
      if (auto saved = co_await persist_live_state(run.checkpointPath, state); !saved) {
        co_return saved;
      }
      // The ledger goes only after the checkpoint records the files.
      co_await download::remove_download_ledger(folder, current.download_id);
      continue;
    }
    const CoreError& error = fetched.error();
    // Any error other than the Api INVALID_DOWNLOAD_ID code is returned as it is.
    if (!error.is(CoreError::Kind::Api) || error.code != kInvalidDownloadId) {
      co_return fetched;
    }
    // A stop seen here is reported as cancellation, not as the service's error.
    if (run.stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    // After kMaxDownloadRestarts restarts without any manifest arriving, the last unknown-id error
    // is returned.
    if (restarts_in_row == kMaxDownloadRestarts) {
      co_return fetched;
    }
    ++restarts_in_row;
    if (auto restarted = co_await restart_live_download(run, live.id, folder, receipt, state);
        !restarted) {
      co_return restarted;
    }
  }
}

}  // namespace tovrel::incoming
