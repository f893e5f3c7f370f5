#pragma once
// incoming without --output: one page of the transfers that others send to the account.

#include <expected>
#include <memory>
#include <string>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/api/incoming.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Lists the first page only (its nextCursor is shown in --json form); prints one line per
// package, or the page as one compact JSON line with --json.
async::Task<std::expected<void, CommandError>> run_incoming_list(
    Incoming args, std::shared_ptr<api::ApiClient> api);

// "{id}  {status}  {title, else folder name}\n" per package, "DRAFT" shown as "PENDING"; nothing
// for an empty page. Service text is made safe for the terminal.
std::string format_incoming_listing(const api::IncomingPage& page);

}  // namespace tovrel::cli
