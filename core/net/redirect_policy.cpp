/*
 * Turns a redirect answer into the next request. The Location is resolved against the current URL,
 * unsafe targets are refused with a reason, and the method and body are adjusted by status.
 */
#include "core/net/redirect_policy.hpp"

#include "core/net/local_host.hpp"

namespace tovrel::net {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<RedirectPlan, std::string> plan_redirect(const HttpUrl& from, HttpMethod method,
                                                       long status, std::string_view location) {
  auto target = resolve_http_url(from.url, location);
  if (!target) {
    // Scheme errors become refusals and other parse failures become invalid locations. Both keep
    // the parser's text, which never repeats the URL.
    if (target.error().starts_with("unsupported URL scheme")) {
      return std::unexpected("redirect refused: " + target.error());
    }
    return std::unexpected("invalid redirect location: " + target.error());
  }
  if (from.scheme == "https" && target->scheme == "http" && !is_local_host(target->host)) {
    return std::unexpected(std::string("redirect refused: from https to plain http"));
  }
  RedirectPlan plan;
  plan.cross_origin = !from.same_origin(*target);
  plan.target = std::move(*target);
  plan.method = method;
  // E.g. a 307 POST stays a POST and keeps its body.
  if (status == 303 || ((status == 301 || status == 302) && method == HttpMethod::Post)) {
    plan.method = HttpMethod::Get;
    plan.drop_body = true;
  }
  return plan;
}

}  // namespace tovrel::net
