#pragma once
// Whether and how a redirect answer is followed.

#include <expected>
#include <string>
#include <string_view>

#include "core/net/http_request.hpp"
#include "core/net/http_url.hpp"

namespace tovrel::net {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308.
bool is_redirect_status(long status);

struct RedirectPlan {
  HttpUrl target;
  HttpMethod method = HttpMethod::Get;
  bool drop_body = false;     // the next request goes without body and Content-Type
  bool cross_origin = false;  // credential headers stay behind
};

// Where a redirect leads, or the reason it must not be followed: a target that is not http or
// https, or a step from https down to plain http that does not stay on this computer.
// 303 turns any method into GET, and so do 301 and 302 for POST; every other case keeps the
// method and the body.
std::expected<RedirectPlan, std::string> plan_redirect(const HttpUrl& from, HttpMethod method,
                                                       long status, std::string_view location);

}  // namespace tovrel::net
