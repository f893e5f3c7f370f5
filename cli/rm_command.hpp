#pragma once
// rm: delete one of the account's transfers.

#include <expected>
#include <memory>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Checks the id before anything is sent, deletes the transfer and prints "Deleted transfer {id}.".
async::Task<std::expected<void, CommandError>> run_rm(Rm args, std::shared_ptr<api::ApiClient> api);

}  // namespace tovrel::cli
