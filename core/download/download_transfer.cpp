#include "core/download/download_transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/semaphore.hpp"
#include "core/base/saturating.hpp"
#include "core/download/download_ledger.hpp"
#include "core/download/file_download.hpp"
#include "core/download/partial_files.hpp"
#include "core/download/shared_manifest.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/platform/durable_fs.hpp"

namespace tovrel::download {

namespace asio = boost::asio;

namespace {

// The ends of the file downloads, kept only as the first failure among them.
struct Ends {
  std::mutex mutex;
  std::optional<CoreError> first_failure;

  void record(VoidResult result) {
    std::lock_guard lock(mutex);
    if (!result && !first_failure) {
      first_failure = std::move(result.error());
    }
  }
};

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder and its missing parents. Something other than a folder in the way is "File exists",
// the error of the mkdir that met it.
std::error_code create_folder_all(const std::filesystem::path& p) {
  if (p.empty() || ::mkdir(p.c_str(), 0777) == 0) {
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    const auto parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      if (auto ec = create_folder_all(parent)) {
        return ec;
      }
      if (::mkdir(p.c_str(), 0777) == 0) {
        return {};
      }
      err = errno;
    }
  }
  if (err == EEXIST && is_folder(p)) {
    return {};
  }
  return {err, std::system_category()};
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

async::Task<VoidResult> run_each_to_end(
    std::size_t count, std::size_t limit,
    std::function<async::Task<VoidResult>(std::size_t index)> start) {
  limit = std::max<std::size_t>(limit, 1);
  auto ends = std::make_shared<Ends>();
  // The permits are shared with the running downloads, which give theirs back as they end.
  async::AsyncSemaphore in_flight(limit);
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // A cancel of this run (the receiver's race against the stop flag) starts no more downloads.
  std::exception_ptr cancelled;
  try {
    for (std::size_t index = 0; index < count; ++index) {
      async::AsyncSemaphore::Permit permit = co_await in_flight.acquire();
      async::Task<VoidResult> task = start(index);
      auto on_end = [ends, permit = std::move(permit)](std::exception_ptr e,
                                                       VoidResult result) mutable {
        if (e) {
          std::string text = "download file task failed: ";
          text += exception_text(e);
          result = fail(CoreError::other(std::move(text)));
        }
        ends->record(std::move(result));
        permit.reset();
      };
      asio::co_spawn(strand, std::move(task), std::move(on_end));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      throw;
    }
    cancelled = std::current_exception();
  }
  // The downloads already started are waited for even after a cancel: the process may end as
  // soon as this returns, and one cut between publishing its file and the ledger write leaves a
  // file that the next run fetches again as a second copy. Each reads the stop flag itself.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Every permit back means every download has ended.
  std::vector<async::AsyncSemaphore::Permit> all;
  all.reserve(limit);
  while (all.size() < limit) {
    try {
      all.push_back(co_await in_flight.acquire());
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        throw;
      }
      // A cancel that came while waiting: go on waiting.
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (cancelled) {
    std::rethrow_exception(cancelled);
  }
  std::lock_guard lock(ends->mutex);
  if (ends->first_failure) {
    co_return fail(std::move(*ends->first_failure));
  }
  co_return VoidResult{};
}

std::shared_ptr<progress::TransferContext> new_download_context(
    const api::Manifest& manifest, std::shared_ptr<progress::ProgressSink> sink,
    const std::string& taskId, const std::shared_ptr<api::ApiClient>& api) {
  std::uint64_t total_bytes = 0;
  for (const auto& file : manifest.files) {
    total_bytes = saturating_add(total_bytes, file.sizeBytes);
  }
  auto context = progress::new_run_context(std::move(sink), taskId, "download", total_bytes,
                                           manifest.files.size(), api->limits);
  return context;
}

async::Task<VoidResult> download_transfer(api::Manifest manifest, DownloadJob job,
                                          std::shared_ptr<progress::TransferContext> context) {
  if (manifest.files.empty()) {
    co_return fail(CoreError::other("transfer has no files"));
  }
  progress::report_progress(*context, progress::phase::transferring, true);

  const std::filesystem::path& destination = job.destination;
  Result<std::error_code> created = co_await async::run_blocking_result(
      [&destination]() -> Result<std::error_code> {
        auto ec = create_folder_all(destination);
        if (!ec) {
          // A ledger's temporary file, left by a save that was killed halfway; nothing else,
          // since the folder holds the user's files too.
          platform::remove_stale_replace_temporaries(destination, [](std::string_view name) {
            return is_state_file_temporary(name, ".download.json");
          });
        }
        return ec;
      });
  if (!created) {
    co_return fail(std::move(created.error()));
  }
  if (*created) {
    co_return fail(core_error_from_io(*created));
  }

  DownloadTransferResume ledger = co_await load_download_ledger(
      download_ledger_path(destination, job.downloadId), job.downloadId);
  const bool keep_ledger = job.keepLedger;
  const auto now = ManifestClock::now();
  const std::size_t count = manifest.files.size();
  auto shared = std::make_shared<SharedManifest>(std::move(manifest.files), now);
  auto renewal_lock = std::make_shared<ManifestRenewalLock>(now);
  auto run = std::make_shared<DownloadRun>(std::move(job), std::move(context), std::move(shared),
                                           std::move(renewal_lock), std::move(ledger));

  std::function<async::Task<VoidResult>(std::size_t)> start = [run](std::size_t index) {
    return download_file(run, index);
  };
  auto result = co_await run_each_to_end(count, kMaxFileDownloadsInFlight, std::move(start));
  if (!result) {
    co_return result;
  }
  if (!keep_ledger) {
    co_await remove_download_ledger(run->destination, run->downloadId);
  }
  co_return VoidResult{};
}

async::Task<void> run_download_command(DownloadJob job, api::ManifestPaging paging) {
  auto manifest = co_await api::fetch_manifest_pages(job.api, job.downloadId,
                                                     api::ManifestKind::Manifest, paging);
  if (!manifest) {
    auto context = progress::new_run_context(std::move(job.sink), job.taskId, "download", 0, 0,
                                             job.api->limits);
    progress::report_final(*context, &manifest.error());
    co_return;
  }

  auto context = new_download_context(*manifest, std::move(job.sink), job.taskId, job.api);
  const std::string dest_dir = job.destination.string();
  auto result = co_await download_transfer(std::move(*manifest), std::move(job), context);
  if (result) {
    progress::report_final(*context, nullptr, {.dest_dir = dest_dir});
  } else {
    progress::report_final(*context, &result.error());
  }
}

}  // namespace tovrel::download
