#include "core/incoming/session_check.hpp"

namespace tovrel::incoming {

async::Task<VoidResult> check_incoming_session(std::shared_ptr<api::ApiClient>, std::string,
                                               std::string) {
  co_return fail(CoreError::unauthenticated());
}

}  // namespace tovrel::incoming
