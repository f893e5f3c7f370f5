#pragma once
// push, alias send: the named files and folders as one transfer, ending with its share link.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/progress/progress_event.hpp"
#include "core/upload/finalize_options.hpp"
#include "core/upload/upload_run.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::cli {

// The sign-in check (not for a dry run), the selection, then either the dry-run summary or the
// upload run behind the long-command shape, closing with "Sent {} {} ({})." and the link.
async::Task<std::expected<int, CommandError>> run_push(PushArgs args,
                                                       std::shared_ptr<api::ApiClient> api);
// The same with the upload engine's waits given (the program always uses the defaults).
async::Task<std::expected<int, CommandError>> run_push(PushArgs args,
                                                       std::shared_ptr<api::ApiClient> api,
                                                       upload::UploadRunTuning tuning);

// The file count and total size of a selection (the total saturates).
struct SelectionSize {
  std::uint64_t fileCount = 0;
  std::uint64_t totalBytes = 0;
};
SelectionSize selection_size(const std::vector<upload::SelectedFile>& files);

// {"fileCount":N,"totalBytes":"S"} and "\n".
std::string dry_run_json_line(SelectionSize size);
// "Selected {} {} ({}).\n"
std::string selected_line(SelectionSize size);
// "Sending {} {} ({})…\n"
std::string sending_line(SelectionSize size);
// "Sent {} {} ({}).\n" with the final event's numbers, then its link (an empty line without one).
std::string sent_output(const progress::ProgressEvent& done);

// The transfer options as the user gave them; the engine validates them.
upload::UploadOptions upload_options_of(const PushArgs& args);

}  // namespace tovrel::cli
