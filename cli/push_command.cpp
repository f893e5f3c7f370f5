/*
 * Sends the given files and folders: it checks sign-in first, collects the selection, then either
 * prints a dry-run summary or hands an upload job to run_long_command. The job is built inside a
 * TransferRunner closure that holds the file list through a shared pointer, so the selection is
 * moved into the job only when the runner is called. The free helpers build the human and JSON
 * lines printed around that run.
 */
#include "cli/push_command.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/error_wording.hpp"
#include "cli/size_text.hpp"
#include "cli/terminal_text.hpp"
#include "cli/transfer_outcome.hpp"
#include "core/api/auth_calls.hpp"
#include "core/base/saturating.hpp"
#include "core/upload/file_selection.hpp"
#include "core/upload/upload_job.hpp"

namespace tovrel::cli {

namespace {

constexpr std::string_view kTaskId = "send";

// "{count} {noun} ({size})"
std::string counted(std::uint64_t count, std::uint64_t bytes) {
  std::string text = std::to_string(count);
  text += ' ';
  text += file_noun(count);
  text += " (";
  text += format_size(bytes);
  text += ')';
  return text;
}

// Flushed at once, so the line appears before any output from the upload that follows.
void write_out(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

}  // namespace

SelectionSize selection_size(const std::vector<upload::SelectedFile>& files) {
  SelectionSize size;
  size.fileCount = files.size();
  for (const upload::SelectedFile& file : files) {
    // Saturating, so a huge selection reports the largest 64-bit total instead of wrapping round
    // to a small number.
    size.totalBytes = saturating_add(size.totalBytes, file.size);
  }
  return size;
}

std::string dry_run_json_line(SelectionSize size) {
  // A value tree writes its keys in byte order, which is the line's order.
  nlohmann::json line = nlohmann::json::object();
  line["fileCount"] = size.fileCount;
  // The total is written as a decimal string, so a value above 2^53 keeps every digit for readers
  // that parse JSON numbers as doubles, e.g. {"fileCount":2,"totalBytes":"4096"}.
  line["totalBytes"] = std::to_string(size.totalBytes);
  std::string text = line.dump();
  text += '\n';
  return text;
}

std::string selected_line(SelectionSize size) {
  std::string line = "Selected ";
  line += counted(size.fileCount, size.totalBytes);
  line += ".\n";
  return line;
}

std::string sending_line(SelectionSize size) {
  std::string line = "Sending ";
  line += counted(size.fileCount, size.totalBytes);
  // Ends with an ellipsis rather than a period, since sending is still under way.
  line += "\u2026\n";
  return line;
}

std::string sent_output(const progress::ProgressEvent& done) {
  std::string text = "Sent ";
  text += counted(done.fileCount, done.totalBytes);
  text += ".\n";
  // Without a link, the output is the count line followed by an empty line.
  if (done.link) {
    // The link comes from the service: it must not drive the terminal.
    text += terminal_safe_text(*done.link);
  }
  text += '\n';
  return text;
}

upload::UploadOptions upload_options_of(const PushArgs& args) {
  upload::UploadOptions options;
  options.title = args.title;
  options.message = args.message;
  options.password = args.password;
  // An absent --expires stays absent, which leaves the expiry to the service.
  options.expiresInHours = args.expires;
  return options;
}

async::Task<std::expected<int, CommandError>> run_push(PushArgs args,
                                                       std::shared_ptr<api::ApiClient> api) {
  // Runs with default tuning; the three-argument overload takes explicit tuning.
  upload::UploadRunTuning tuning;
  co_return co_await run_push(std::move(args), std::move(api), std::move(tuning));
}

async::Task<std::expected<int, CommandError>> run_push(PushArgs args,
                                                       std::shared_ptr<api::ApiClient> api,
                                                       upload::UploadRunTuning tuning) {
  // A dry run skips this check, so it works while signed out.
  if (!args.dry_run) {
    // A signed-out user hears so before any file is read; the engine fetches the token again.
    auto token = co_await api::get_access_token(api);
    if (!token) {
      co_return std::unexpected(user_error_message(std::move(token.error())));
    }
  }
  auto selected = upload::collect_upload_files(args.paths);
  if (!selected) {
    co_return std::unexpected(user_error_message(std::move(selected.error()))
                                  .with_context("could not read the given paths"));
  }
  const SelectionSize size = selection_size(*selected);

  // A dry run returns 0 after the summary, before any upload starts; the --json flag picks the
  // JSON line over the human one.
  if (args.dry_run) {
    write_out(args.json ? dry_run_json_line(size) : selected_line(size));
    co_return 0;
  }
  if (!args.json) {
    write_out(sending_line(size));
  }

  // The runner is called once; the selection moves into its job then.
  auto files = std::make_shared<std::vector<upload::SelectedFile>>(std::move(*selected));
  // Capturing the files through a shared pointer keeps the closure copyable, while the vector
  // itself is moved out only once, when the runner is called.
  TransferRunner run = [files, options = upload_options_of(args), api, tuning = std::move(tuning)](
                           std::shared_ptr<progress::ProgressSink> sink,
                           StopFlag stop) -> async::Task<void> {
    upload::UploadJob job{.taskId = std::string(kTaskId),
                          .options = options,
                          .files = std::move(*files),
                          .sink = std::move(sink),
                          .apiClient = api,
                          .stopFlag = std::move(stop)};
    return upload::run_upload_job(std::move(job), tuning);
  };
  // human_banner is empty because the "Sending" line has already been printed; sent_output formats
  // the final event.
  LongCommand command{
      .json = args.json, .human_banner = {}, .run = std::move(run), .done_output = &sent_output};
  co_return co_await run_long_command(std::move(command));
}

}  // namespace tovrel::cli
