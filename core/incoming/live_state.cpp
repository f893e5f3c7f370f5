#include "core/incoming/live_state.hpp"

#include <fcntl.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/json/decode.hpp"
#include "core/json/compact_writer.hpp"
#include "core/platform/directories.hpp"
#include "core/platform/durable_fs.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::incoming {

// The field tables that read and write the checkpoint; argument-dependent lookup finds them beside
// the records.

// `received` is a set: an id listed twice is one id. Written in byte order.
struct ReceivedIdsCodec {
  static json::DecodeStatus decode(json::Reader& r, std::set<std::string>& out) {
    std::vector<std::string> ids;
    if (auto st = json::Codec<std::vector<std::string>>::decode(r, ids); !st) {
      return st;
    }
    out.clear();
    for (std::string& id : ids) {
      out.insert(std::move(id));
    }
    return {};
  }
  template <class W>
  static void encode(W& w, const std::set<std::string>& ids) {
    w.begin_array();
    for (const std::string& id : ids) {
      w.string(id);
    }
    w.end_array();
  }
};

constexpr auto json_record(std::type_identity<ActiveDownload>) {
  using R = ActiveDownload;
  return json::record<R>("ActiveDownload")
      .field("download_id", &R::download_id)
      .field("file_ids", &R::file_ids);
}

constexpr auto json_record(std::type_identity<PackageReceipt>) {
  using R = PackageReceipt;
  return json::record<R>("PackageReceipt")
      .field("folder", &R::folder)
      .field<ReceivedIdsCodec>("received", &R::received)
      .field("active", &R::active, {.array_required = true})
      .field("closed", &R::closed);
}

// `packages` is read as a map, which has no array form and keeps the later of two equal keys.
constexpr auto json_record(std::type_identity<MirrorState>) {
  using R = MirrorState;
  return json::record<R>("MirrorState")
      .field("origin", &R::origin)
      .field("user_id", &R::user_id)
      .field("destination", &R::destination)
      .field("packages", &R::packages);
}

namespace {

constexpr std::string_view kPersistLabel = "persist live transfer state";

// Blocking: the file's content, none when nothing is there. Only a regular file is read, never
// through a final link, and a FIFO gives an error instead of a wait.
Result<std::optional<std::string>> read_checkpoint_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return fail(core_error_from_errno(errno));
  }
  if (auto regular = platform::require_regular_file(fd.get()); !regular) {
    return fail(std::move(regular.error()));
  }
  auto content = platform::read_all(fd.get(), kMaxLiveStateBytes);
  if (!content) {
    return fail(std::move(content.error()));
  }
  return std::optional<std::string>(std::move(*content));
}

}  // namespace

std::filesystem::path live_state_folder(const config::AuthStore& store) {
  return store.path_of("incoming");
}

async::Task<VoidResult> create_live_state_folder(std::filesystem::path folder) {
  auto job = [&folder] { return platform::create_directories(folder, 0700); };
  co_return co_await async::run_blocking_result(job);
}

Result<std::filesystem::path> live_state_path(const std::filesystem::path& folder,
                                              std::string_view origin, std::string_view user_id,
                                              std::string_view destination) {
  Sha256 hash;
  hash.update(origin).update("\n").update(user_id).update("\n").update(destination);
  auto hex = std::move(hash).hex_digest();
  if (!hex) {
    return fail(std::move(hex.error()));
  }
  std::string name = std::move(*hex);
  name += ".json";
  return folder / name;
}

Result<MirrorState> read_live_state(std::string_view content) {
  return json::decode_file<MirrorState>(content);
}

Result<std::string> serialize_live_state(const MirrorState& state) {
  json::PrettyWriter w;
  json::encode(w, state);
  auto written = std::move(w).finish();
  if (!written) {
    std::string text = "serialize live transfer state: ";
    text += written.error().text;
    return fail(CoreError::other(std::move(text)));
  }
  return written;
}

async::Task<Result<std::optional<MirrorState>>> load_live_state(std::filesystem::path path) {
  auto job = [&path]() -> Result<std::optional<MirrorState>> {
    // A run killed while saving leaves its temporary file beside the checkpoint for good; the
    // destination lock makes this run the checkpoint's only writer, so its leftovers go now.
    platform::remove_stale_replace_temporaries(path.parent_path(), path.filename().string());
    auto content = read_checkpoint_file(path);
    if (!content) {
      return fail(std::move(content.error()));
    }
    if (!*content) {
      return std::nullopt;
    }
    auto state = read_live_state(**content);
    if (!state) {
      return fail(CoreError::other(std::string(kLiveStateDamaged)));
    }
    return std::optional<MirrorState>(std::move(*state));
  };
  co_return co_await async::run_blocking_result(job);
}

async::Task<VoidResult> persist_live_state(std::filesystem::path checkpoint_path,
                                           const MirrorState& state) {
  auto bytes = serialize_live_state(state);
  if (!bytes) {
    co_return fail(std::move(bytes.error()));
  }
  std::string label(kPersistLabel);
  co_return co_await platform::replace_file_atomically(std::move(checkpoint_path),
                                                       std::move(*bytes), std::move(label));
}

}  // namespace tovrel::incoming
