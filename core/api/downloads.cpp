/*
 * Pulls a transfer code out of pasted text and starts a download for it, with or without the
 * account token.
 */
#include "core/api/downloads.hpp"

#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/base/unicode.hpp"

namespace tovrel::api {

namespace {

constexpr std::size_t kMinCodeLength = 6;
constexpr std::size_t kMaxCodeLength = 32;

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> transfer_code_from_link(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // Trailing slashes go first, so "…/t/abc123/" still yields "abc123".
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  if (const auto at = s.find("/t/"); at != std::string_view::npos) {
    s = s.substr(at + 3);
    s = s.substr(0, s.find_first_of("/?#"));
  }
  s = trim_white_space(s);
  // Text with no "/t/" is taken whole as a bare code, so a 5-character or 33-character code yields
  // none.
  if (s.size() < kMinCodeLength || s.size() > kMaxCodeLength) {
    return std::nullopt;
  }
  for (const char c : s) {
    // Only lowercase letters are allowed, so "ABC123" yields none.
    if (!is_code_char(c)) {
      return std::nullopt;
    }
  }
  return std::string(s);
}

async::Task<Result<DownloadCreateResp>> create_download(std::shared_ptr<ApiClient> api,
                                                        std::string code,
                                                        std::optional<std::string> password) {
  nlohmann::json body = nlohmann::json::object();
  body["pagedManifest"] = true;
  // With no password the key is left out rather than sent as null.
  if (password) {
    body["password"] = std::move(*password);
  }
  body["slug"] = std::move(code);
  // Public links work signed out: any failure to get a token just means none is sent.
  co_return co_await send_authorized<DownloadCreateResp>(
      std::move(api), Method::Post, std::string("/api/desktop/v1/downloads/create"),
      std::move(body), Excerpt::Shown, TokenUse::IfSignedIn);
}

}  // namespace tovrel::api
