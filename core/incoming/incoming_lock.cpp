#include "core/incoming/incoming_lock.hpp"

namespace tovrel::incoming {

Result<IncomingLock> lock_incoming_destination(const std::filesystem::path&) {
  return fail(CoreError::other("not built yet"));
}

}  // namespace tovrel::incoming
