#pragma once
// upload-links: list the account's upload links, or create one with --title.

#include <expected>
#include <memory>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// GET without a title, POST {"password", "title"} with one; prints the reply as pretty JSON.
async::Task<std::expected<void, CommandError>> run_upload_links(
    UploadLinks args, std::shared_ptr<api::ApiClient> api);

}  // namespace tovrel::cli
