#include "core/incoming/live_state.hpp"

namespace tovrel::incoming {

std::filesystem::path live_state_folder(const config::AuthStore& store) {
  return store.path_of("incoming");
}

async::Task<VoidResult> create_live_state_folder(std::filesystem::path) {
  co_return fail(CoreError::other("not built yet"));
}

Result<std::filesystem::path> live_state_path(const std::filesystem::path&, std::string_view,
                                              std::string_view, std::string_view) {
  return fail(CoreError::other("not built yet"));
}

Result<MirrorState> read_live_state(std::string_view) {
  return fail(CoreError::other("not built yet"));
}

Result<std::string> serialize_live_state(const MirrorState&) {
  return fail(CoreError::other("not built yet"));
}

async::Task<Result<std::optional<MirrorState>>> load_live_state(std::filesystem::path) {
  co_return fail(CoreError::other("not built yet"));
}

async::Task<VoidResult> persist_live_state(std::filesystem::path, const MirrorState&) {
  co_return fail(CoreError::other("not built yet"));
}

}  // namespace tovrel::incoming
