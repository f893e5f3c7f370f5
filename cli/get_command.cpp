/*
 * Runs the get command. run_get either hands the link straight to the incoming receiver
 * (--when-ready), or turns the link into a download id through create_download_for_link and then
 * wraps a download job and a closing-line builder in a LongCommand for run_long_command.
 * download_creation_error words creation failures, checking the two password codes before the
 * general wording.
 */
#include "cli/get_command.hpp"

#include <utility>

#include "cli/error_wording.hpp"
#include "cli/incoming_command.hpp"
#include "cli/size_text.hpp"
#include "cli/transfer_outcome.hpp"
#include "core/api/downloads.hpp"
#include "core/base/unicode.hpp"
#include "core/download/download_transfer.hpp"

namespace tovrel::cli {

namespace {

// The task id given to every download job this command starts.
constexpr std::string_view kTaskId = "receive";

}  // namespace

CommandError download_creation_error(CoreError error) {
  if (error.is(CoreError::Kind::Api)) {
    // Matched by substring on the upper-cased code, so "invalid_password" or a code with a prefix
    // still matches. PASSWORD_REQUIRED is tested first, and errors of any other kind skip both
    // checks.
    const std::string code = ascii_upper(error.code);
    if (code.find("PASSWORD_REQUIRED") != std::string::npos) {
      return CommandError("this transfer is password-protected \u2014 retry with --password <pw>");
    }
    if (code.find("INVALID_PASSWORD") != std::string::npos) {
      return CommandError("wrong password");
    }
  }
  return user_error_message(std::move(error));
}

async::Task<std::expected<std::string, CommandError>> create_download_for_link(
    std::string_view link, std::optional<std::string> password,
    std::shared_ptr<api::ApiClient> api) {
  std::optional<std::string> code = api::transfer_code_from_link(link);
  // Without a transfer code nothing is sent to the service and the command fails at once.
  if (!code) {
    co_return std::unexpected(CommandError("that doesn't look like a tovrel link or slug"));
  }
  Result<api::DownloadCreateResp> created =
      co_await api::create_download(std::move(api), std::move(*code), std::move(password));
  if (!created) {
    co_return std::unexpected(download_creation_error(std::move(created.error())));
  }
  co_return std::move(created->downloadId);
}

std::string downloaded_line(const progress::ProgressEvent& done, std::string_view destination) {
  std::string line = "Downloaded ";
  line += std::to_string(done.fileCount);
  line += ' ';
  line += file_noun(done.fileCount);
  line += " (";
  line += format_size(done.totalBytes);
  line += ") to ";
  // Prefers the folder the final event reports over the one that was typed.
  line += done.destDir ? std::string_view(*done.destDir) : destination;
  line += ".\n";
  return line;
}

async::Task<std::expected<int, CommandError>> run_get(GetArgs args,
                                                      std::shared_ptr<api::ApiClient> api) {
  // Default-constructed waits; only this overload supplies them.
  download::RangeTuning tuning;
  api::ManifestPaging paging;
  co_return co_await run_get(std::move(args), std::move(api), std::move(tuning), paging);
}

async::Task<std::expected<int, CommandError>> run_get(GetArgs args,
                                                      std::shared_ptr<api::ApiClient> api,
                                                      download::RangeTuning tuning,
                                                      api::ManifestPaging paging) {
  if (args.when_ready) {
    // The receiver takes the LINK as the id of the transfer to wait for: no code is taken from
    // it, no sign-in is refreshed here and no download is created.
    std::string destination = args.output ? std::move(*args.output) : std::string();
    co_return co_await run_incoming_cli(std::move(destination), std::move(args.link),
                                        std::move(api), args.json);
  }
  std::expected<std::string, CommandError> download_id =
      co_await create_download_for_link(args.link, std::move(args.password), api);
  if (!download_id) {
    co_return std::unexpected(std::move(download_id.error()));
  }
  // Used as typed: the engine creates the folder, and the closing line names it the same way.
  std::string destination = args.output ? std::move(*args.output) : std::string(".");

  // Captures copies, then copies download_id and destination again into each job instead of moving
  // them out, so the runner stays usable if it is called again.
  TransferRunner run =
      [download_id = std::move(*download_id), destination, api, tuning = std::move(tuning), paging](
          std::shared_ptr<progress::ProgressSink> sink, StopFlag stop) -> async::Task<void> {
    download::DownloadJob job{.taskId = std::string(kTaskId),
                              .downloadId = download_id,
                              .destination = destination,
                              .sink = std::move(sink),
                              .api = api,
                              .stop = std::move(stop),
                              .tuning = tuning};
    return download::run_download_command(std::move(job), paging);
  };
  // Captures its own copy of destination, because the closing line is built only after the run has
  // finished.
  DoneOutput done_output = [destination](const progress::ProgressEvent& done) {
    return downloaded_line(done, destination);
  };
  LongCommand command{.json = args.json,
                      .human_banner = {},
                      .run = std::move(run),
                      .done_output = std::move(done_output)};
  co_return co_await run_long_command(std::move(command));
}

}  // namespace tovrel::cli
