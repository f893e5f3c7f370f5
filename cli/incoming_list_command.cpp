/*
 * Lists one page of incoming packages, as text lines or as the page's JSON form. run_incoming_list
 * turns a service error into a user-facing CommandError and otherwise writes to standard output.
 */
#include "cli/incoming_list_command.hpp"

#include <iostream>

#include "cli/error_wording.hpp"
#include "cli/terminal_text.hpp"

namespace tovrel::cli {

std::string format_incoming_listing(const api::IncomingPage& page) {
  std::string text;
  for (const api::LivePackage& package : page.packages) {
    text += terminal_safe_text(package.id);
    text += "  ";
    // Only the exact upper-case "DRAFT" is renamed; any other status is passed through, made safe
    // for the terminal.
    text += package.status == "DRAFT" ? std::string("PENDING") : terminal_safe_text(package.status);
    text += "  ";
    text += terminal_safe_text(package.title ? *package.title : package.folderName);
    text += '\n';
  }
  return text;
}

async::Task<std::expected<void, CommandError>> run_incoming_list(
    Incoming args, std::shared_ptr<api::ApiClient> api) {
  // No cursor asks for the first page.
  Result<api::IncomingPage> page = co_await api::list_incoming(std::move(api), std::nullopt);
  if (!page) {
    co_return std::unexpected(user_error_message(std::move(page.error())));
  }
  if (args.json) {
    std::cout << api::write_incoming_page(*page) << '\n';
  } else {
    std::cout << format_incoming_listing(*page);
  }
  co_return std::expected<void, CommandError>{};
}

}  // namespace tovrel::cli
