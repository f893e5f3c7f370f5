#pragma once
// incoming --output and get --when-ready: the incoming receiver behind the long-command shape,
// ending with "Transfer received." when a requested transfer has arrived whole.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/incoming/incoming_command.hpp"

namespace tovrel::cli {

// Written to standard error in human mode before the bar appears.
inline constexpr std::string_view kIncomingBanner =
    "Receiving completed files as they arrive. Keep this command running; Ctrl-C stops "
    "receiving.\n";
// The closing output of a "done" run in human mode.
inline constexpr std::string_view kTransferReceived = "Transfer received.\n";

// What runs the job; the receiver itself unless a test puts a stand-in there.
using IncomingRunner = std::function<async::Task<void>(incoming::IncomingJob job)>;

// Receives into `destination` (as typed) everything that arrives for the account, or only
// `transfer` (the get --when-ready LINK, as typed) until it is closed and received whole. The
// outcome follows transfer_outcome: 0 after "done", 130 after "cancelled", else a failure.
async::Task<std::expected<int, CommandError>> run_incoming_cli(std::string destination,
                                                               std::optional<std::string> transfer,
                                                               std::shared_ptr<api::ApiClient> api,
                                                               bool json);
async::Task<std::expected<int, CommandError>> run_incoming_cli(std::string destination,
                                                               std::optional<std::string> transfer,
                                                               std::shared_ptr<api::ApiClient> api,
                                                               bool json, IncomingRunner runner);

}  // namespace tovrel::cli
