/*
 * Runs upload-links. It builds an optional body from the title and password, sends the request,
 * and prints the service's reply as one pretty JSON line.
 */
#include "cli/upload_links_command.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/error_wording.hpp"
#include "cli/pretty_json.hpp"
#include "core/api/transfers.hpp"

namespace tovrel::cli {

async::Task<std::expected<void, CommandError>> run_upload_links(
    UploadLinks args, std::shared_ptr<api::ApiClient> api) {
  std::optional<nlohmann::json> body =
      api::build_title_password_body(std::move(args.title), args.password);
  Result<nlohmann::json> reply =
      co_await api::request_upload_links(std::move(api), std::move(body));
  // A failed request becomes the user-facing message. A reply that cannot be rendered returns the
  // renderer's own error. Nothing is printed in either case.
  if (!reply) {
    co_return std::unexpected(user_error_message(std::move(reply.error())));
  }
  std::expected<std::string, CommandError> text = pretty_json_line(*reply);
  if (!text) {
    co_return std::unexpected(std::move(text.error()));
  }
  std::cout << *text;
  co_return std::expected<void, CommandError>{};
}

}  // namespace tovrel::cli
