#pragma once
// get, alias receive: the files of one transfer, named by a share link or a transfer code, into a
// local folder.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/api/manifest.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/download/range_request.hpp"
#include "core/progress/progress_event.hpp"

namespace tovrel::cli {

// Creates a download for the link and runs the download engine into `output` (else "."),
// ending with "Downloaded {} {} ({}) to {}." in human mode. With --when-ready the LINK, as typed,
// goes to the incoming receiver instead, which receives a transfer that is still being uploaded.
async::Task<std::expected<int, CommandError>> run_get(GetArgs args,
                                                      std::shared_ptr<api::ApiClient> api);
// The same with the waits of the range requests and of the manifest given; the program always
// uses the defaults.
async::Task<std::expected<int, CommandError>> run_get(GetArgs args,
                                                      std::shared_ptr<api::ApiClient> api,
                                                      download::RangeTuning tuning,
                                                      api::ManifestPaging paging);

// The download id for what the user typed: the transfer code taken from it (nothing is sent when
// there is none), then a download created for that code, with the account's token when one can
// be had and anonymously otherwise.
async::Task<std::expected<std::string, CommandError>> create_download_for_link(
    std::string_view link, std::optional<std::string> password,
    std::shared_ptr<api::ApiClient> api);

// The words for a failed download creation: the two password cases by the service's error code
// (any letter case), else the sentence of user_error_message.
CommandError download_creation_error(CoreError error);

// "Downloaded {count} {file|files} ({size}) to {folder}.\n" with the final event's counts and
// folder, or `destination` when the event names none.
std::string downloaded_line(const progress::ProgressEvent& done, std::string_view destination);

}  // namespace tovrel::cli
