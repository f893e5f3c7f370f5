#include "cli/login_command.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <utility>

#include "cli/browser.hpp"
#include "cli/command_client.hpp"
#include "cli/error_wording.hpp"
#include "cli/terminal_text.hpp"
#include "core/api/auth_calls.hpp"
#include "core/api/resource_id.hpp"
#include "core/api/session_loader.hpp"
#include "core/async/runtime.hpp"
#include "core/async/time.hpp"
#include "core/base/unicode.hpp"
#include "core/config/origin_parser.hpp"
#include "core/config/server_url.hpp"
#include "core/config/stored_signin.hpp"
#include "core/net/local_host.hpp"

namespace tovrel::cli {

namespace {

using LoginResult = std::expected<void, CommandError>;

constexpr std::chrono::seconds kPollInterval{2};
constexpr std::chrono::seconds kSignInDeadline{360};
constexpr std::uint32_t kFailedPollsTolerated = 4;
constexpr std::string_view kCodeExpired = "Code expired. Run `tovrel login` again.";

std::unexpected<CommandError> failed(CoreError error) {
  return std::unexpected(user_error_message(std::move(error)));
}

// Makes the override the default server and points the session at it; a different server forgets
// the stored sign-in.
async::Task<LoginResult> save_server_url(std::shared_ptr<api::ApiClient> api,
                                         const std::string& server_override) {
  std::expected<std::string, std::string> url = config::validate_server_url(server_override);
  if (!url) {
    co_return failed(CoreError::other("invalid server URL: " + url.error()));
  }
  const config::AuthStore& store = *api->authStore;
  const std::string& server = *url;
  // Borrowing captures: this frame outlives the job, and a coroutine must not pass a lambda that
  // owns its captures as a temporary.
  auto write = [&store, &server] { return config::write_config_file(store, server); };
  std::expected<VoidResult, std::string> written = co_await async::run_blocking(write);
  if (!written) {
    co_return failed(CoreError::other("failed to write " +
                                      store.path_of(config::kConfigFileName).string() + ": " +
                                      written.error()));
  }
  if (!*written) {
    co_return failed(std::move(written->error()));
  }
  co_await api::set_server_url(api, std::move(*url));
  co_return LoginResult{};
}

// Waits for the approval; on success the new tokens are stored in the session.
async::Task<LoginResult> wait_for_approval(std::shared_ptr<api::ApiClient> api,
                                           const std::string& pending_token) {
  const auto deadline = std::chrono::steady_clock::now() + kSignInDeadline;
  std::uint32_t failed_polls = 0;
  for (;;) {
    co_await async::sleep(kPollInterval);
    if (std::chrono::steady_clock::now() > deadline) {
      co_return std::unexpected(CommandError(std::string(kCodeExpired)));
    }
    Result<api::LinkResolveResp> resolved = co_await api::resolve_sign_in_link(api, pending_token);
    if (!resolved) {
      if (++failed_polls > kFailedPollsTolerated) {
        co_return failed(std::move(resolved.error()));
      }
      continue;
    }
    failed_polls = 0;
    const std::string status = ascii_lower(resolved->status.value_or("pending"));
    if (status == "expired") {
      co_return std::unexpected(CommandError(std::string(kCodeExpired)));
    }
    if (status != "claimed") {
      continue;
    }
    VoidResult logged_in = co_await api::log_in_with_link(api, pending_token);
    if (logged_in) {
      co_return LoginResult{};
    }
    const CoreError& error = logged_in.error();
    if (error.is(CoreError::Kind::Api) && (error.status == 409 || error.status == 425)) {
      continue;  // approved a moment too early for the service; ask again
    }
    co_return failed(std::move(logged_in.error()));
  }
}

// The code as one path segment: unreserved characters stay, everything else is escaped.
std::string code_segment(std::string_view code) {
  if (Result<std::string> segment = api::encode_path_segment(code)) {
    return std::move(*segment);
  }
  // "", "." and "..": dots escaped so the browser does not walk up the path.
  std::string escaped;
  for (char c : code) {
    escaped += c == '.' ? std::string("%2E") : std::string(1, c);
  }
  return escaped;
}

}  // namespace

bool is_openable_sign_in_address(std::string_view url) {
  std::expected<config::ParsedUrl, std::string> parsed = config::parse_special_url(url);
  if (!parsed) {
    return false;
  }
  if (parsed->scheme == "https") {
    return true;
  }
  return parsed->scheme == "http" && net::is_local_host(config::serialize_host(parsed->host));
}

std::string sign_in_address(const std::optional<std::string>& approve_url,
                            std::string_view server_url, std::string_view code) {
  if (approve_url && is_openable_sign_in_address(*approve_url)) {
    return *approve_url;
  }
  std::string address(server_url);
  address += "/link/";
  address += code_segment(code);
  return address;
}

async::Task<LoginResult> run_login(std::optional<std::string> server_override) {
  // The session starts on the saved server; the override is applied below, so that it is saved.
  auto client = co_await make_api_client(std::nullopt);
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  std::shared_ptr<api::ApiClient> api = std::move(*client);
  if (server_override) {
    LoginResult saved = co_await save_server_url(api, *server_override);
    if (!saved) {
      co_return saved;
    }
  }
  const std::string server = co_await api::get_server_url(api);

  Result<api::LinkNewResp> link = co_await api::create_sign_in_link(api);
  if (!link) {
    co_return failed(std::move(link.error()));
  }
  const std::string address = sign_in_address(link->approveUrl, server, link->code);

  std::ostream& out = std::cout;
  out << "Finish signing in in your browser:\n\n  " << terminal_safe_text(address)
      << "\n\nCode: " << terminal_safe_text(link->code) << "\n";
  if (open_in_browser(address)) {
    out << "Browser opened.\n";
  }
  out << "Waiting for you\u2026\n";
  out.flush();

  LoginResult approved = co_await wait_for_approval(api, link->pendingToken);
  if (!approved) {
    co_return approved;
  }

  // The account lookup takes the token just stored, reads "/api/me" and keeps the user it names.
  Result<config::StoredUser> user = co_await api::get_account(api);
  if (!user) {
    co_return failed(std::move(user.error()));
  }
  const std::string name = user->email ? terminal_safe_text(*user->email) : "your account";
  out << "Signed in as " << name << ".\n";
  co_return LoginResult{};
}

}  // namespace tovrel::cli
