/*
 * Carries every service call from a path to a read reply: send_for_reply joins the session's base
 * URL with the path, adds the bearer token and compact JSON body, starts the exchange under the
 * client's connect and idle limits, then reads the body under a cap chosen by status.
 * exchange_api_request and send_api_request_no_content both go through it; only the Decoded use
 * writes a control diagnostic. Error bodies become CoreError through parse_api_error, and 429
 * cool-downs come from parse_retry_after, which weighs the Retry-After header, then the body, then
 * a fallback, always clamped to 1 s through 3600 s.
 */
#include "core/api/request_pipeline.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "core/api/session_loader.hpp"
#include "core/base/unicode.hpp"
#include "core/json/compact_json.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/net/exchange_deadlines.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_date.hpp"
#include "core/net/http_exchange.hpp"

namespace tovrel::api {

namespace {

using namespace std::chrono_literals;

// A path counts as an upload link only when it starts with this prefix; the segment after it is a
// token that display_path hides.
constexpr std::string_view kUploadLinkPrefix = "/api/u/";
// Bounds for every cool-down: parse_retry_after raises shorter waits to kMinCoolDown and lowers
// longer ones to kMaxCoolDown, and the header and body parsers cap at the maximum early.
constexpr auto kMinCoolDown = std::chrono::seconds(1);
constexpr auto kMaxCoolDown = std::chrono::seconds(3600);

net::HttpMethod to_http_method(Method m) {
  switch (m) {
    case Method::Get:
      return net::HttpMethod::Get;
    case Method::Post:
      return net::HttpMethod::Post;
    case Method::Delete:
      return net::HttpMethod::Delete;
  }
  // Reached only for a value outside the three enumerators, which then goes out as GET.
  return net::HttpMethod::Get;
}

// Decides both the body cap (64 MiB or 1 MiB) and whether a reply is decoded or turned into an
// error.
bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

CoreError body_too_large(std::uint64_t limit) {
  return CoreError::other("server response body exceeds " + std::to_string(limit) + " bytes");
}

// A Content-Length value, when it is plain decimal digits that fit.
std::optional<std::uint64_t> announced_length(const net::HttpHeaders& headers) {
  // Anything other than trimmed decimal digits gives nullopt, and so does a value too large for 64
  // bits: "  42 " gives 42, while "42abc" or "" give nullopt. The body is then read without an
  // early size check or reservation.
  const auto value = headers.get("content-length");
  if (!value) {
    return std::nullopt;
  }
  const std::string_view text = trim_white_space(*value);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// The first key among `keys` whose value is a JSON string; later keys are not looked at once
// one is found, even when it is blank.
std::optional<std::string> first_string(const nlohmann::json& body,
                                        std::initializer_list<std::string_view> keys) {
  // A body that failed to parse reaches here as a default json, which is null rather than an
  // object, so every lookup in parse_api_error falls back.
  if (!body.is_object()) {
    return std::nullopt;
  }
  for (const std::string_view key : keys) {
    const auto it = body.find(std::string(key));
    if (it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

bool is_visible_header_text(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Tab and printable ASCII pass; any control byte or byte above 0x7E rejects the whole value,
    // so neither a number nor a date is read from it.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) {
      return false;
    }
  }
  return true;
}

// What the header asks for, uncapped; nullopt when it says nothing usable.
std::optional<std::chrono::nanoseconds> retry_after_from_header(
    std::string_view value, std::chrono::system_clock::time_point now) {
  if (!is_visible_header_text(value)) {
    return std::nullopt;
  }
  const std::string_view text = trim_white_space(value);
  // A plain count of seconds comes first: "120" gives 120 s and "5000" gives 3600 s. Only text
  // that is not such a number is tried as an HTTP date.
  if (const auto seconds = json::parse_u64_text(text)) {
    if (*seconds >= static_cast<std::uint64_t>(kMaxCoolDown.count())) {
      return kMaxCoolDown;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
  }
  const auto date = net::parse_http_date(text);
  if (!date) {
    return std::nullopt;
  }
  // In whole seconds first: dates up to year 9999 do not fit the clock's nanosecond range.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Example: now 10:00:00.4 and date 10:00:05 give whole = 5 s, and subtracting the 0.4 s fraction
  // below gives 4.6 s.
  const std::chrono::seconds whole = *date - now_seconds;
  if (whole > kMaxCoolDown) {
    return kMaxCoolDown;
  }
  const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(whole) -
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_seconds);
  // A date already past gives zero here; parse_retry_after then raises it to the one-second
  // minimum.
  return ahead > std::chrono::nanoseconds::zero() ? ahead : std::chrono::nanoseconds::zero();
}

std::optional<std::chrono::nanoseconds> retry_after_from_body(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto it = parsed->find("retryAfterSeconds");
  if (it == parsed->end()) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  // Only a non-negative JSON integer counts: {"retryAfterSeconds": 90} gives 90 s, while a
  // negative number, a fraction or a string give nullopt and leave the fallback to decide.
  if (it->is_number_unsigned()) {
    seconds = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (seconds >= static_cast<std::uint64_t>(kMaxCoolDown.count())) {
    return kMaxCoolDown;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The operation name of a control diagnostic: the text after the last "/".
std::string_view operation_of(std::string_view path) {
  // Example: "/api/u/…/files" gives "files"; a path without a slash is returned whole.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string display_path(std::string_view path) {
  // Example: "/api/u/abc123/files?x=1" becomes "/api/u/…/files?x=1", and "/api/u/abc123" becomes
  // "/api/u/…"; a path where the prefix appears anywhere but at the start is returned as it is.
  const std::size_t at = path.find(kUploadLinkPrefix);
  if (at != 0) {
    return std::string(path);
  }
  const std::size_t token_start = kUploadLinkPrefix.size();
  const std::size_t token_end = path.find_first_of("/?#", token_start);
  std::string shown(path.substr(0, token_start));
  shown += "\xE2\x80\xA6";  // "…"
  if (token_end != std::string_view::npos) {
    shown += path.substr(token_end);
  }
  return shown;
}

namespace detail {

CoreError unexpected_response(std::string_view path, std::string_view fault, std::string_view body,
                              bool redact) {
  // substr takes at most kBodyExcerptBytes, so a shorter body is quoted whole; utf8_lossy makes a
  // cut through a multi-byte character still printable.
  std::string excerpt = redact ? std::string() : utf8_lossy(body.substr(0, kBodyExcerptBytes));
  std::string text = "unexpected response from ";
  text += path;
  text += ": ";
  text += fault;
  text += " (body: ";
  text += excerpt;
  text += ")";
  return CoreError::other(std::move(text));
}

async::Task<Result<ApiReply>> send_for_reply(std::shared_ptr<ApiClient> api, Method method,
                                             std::string path, std::optional<nlohmann::json> body,
                                             std::optional<std::string> token, ReplyUse use) {
  // Fails when the session holds a server URL that did not validate, before any connection is
  // made.
  auto base = co_await get_api_base_url(api);
  if (!base) {
    co_return fail(std::move(base.error()));
  }

  net::HttpRequest request;
  request.method = to_http_method(method);
  request.url = std::move(*base) + path;
  if (token) {
    // The HTTP layer treats Authorization as a credential: never logged, never sent on to
    // another origin.
    request.headers.push_back({"Authorization", "Bearer " + *token});
  }
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_compact_json(*body);
  }
  // Copied once, so the connect limit, the idle limit and the silence text of this call all come
  // from the same values.
  const ServiceCallLimits limits = api->callLimits;
  request.connect_timeout = limits.connect;
  const std::string silence = service_silence_text(limits.idle);

  // A service that takes the connection and never answers must not hold the command forever;
  // nothing stops a service call from outside, so the stop flag stays unset. Named arguments:
  // GCC 12 destroys a prvalue argument of a coroutine twice.
  const StopFlag never_stopped;
  const auto started = std::chrono::steady_clock::now();
  net::HttpExchange pending = api->httpClient->start(std::move(request));
  auto exchange = co_await net::await_response_with_deadline(std::move(pending), limits.idle,
                                                             never_stopped, silence);
  if (!exchange) {
    co_return fail(std::move(exchange.error()));
  }
  ApiReply reply;
  reply.status = exchange->status();
  // Kept as raw text; only a caller that needs a cool-down parses it later with parse_retry_after.
  if (const auto value = exchange->headers().get("retry-after")) {
    reply.retryAfter = std::string(*value);
  }

  // Error replies are only parsed for a code and message, so they get the smaller 1 MiB cap; a 2xx
  // body may be up to 64 MiB.
  const std::uint64_t limit = is_success(reply.status) ? kSuccessBodyLimit : kErrorBodyLimit;
  auto read = co_await read_capped_body(*exchange, limit, limits.idle, silence);
  if (!read) {
    co_return fail(std::move(read.error()));
  }
  reply.body = std::move(*read);

  // Discarded replies, the no-content calls, skip the diagnostic; the elapsed time covers the
  // whole exchange including the body read.
  if (use == ReplyUse::Decoded && api->controlDiagnostics.enabled()) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The shown path: an upload-link token is never handed on.
    api->controlDiagnostics.emit(
        operation_of(display_path(path)),
        elapsed < decltype(elapsed)::zero()
            ? std::chrono::nanoseconds::zero()
            : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
        reply.status);
  }
  co_return reply;
}

}  // namespace detail

async::Task<Result<ApiReply>> exchange_api_request(std::shared_ptr<ApiClient> api, Method method,
                                                   std::string path,
                                                   std::optional<nlohmann::json> body,
                                                   std::optional<std::string> token) {
  co_return co_await detail::send_for_reply(std::move(api), method, std::move(path),
                                            std::move(body), std::move(token),
                                            detail::ReplyUse::Decoded);
}

async::Task<VoidResult> send_api_request_no_content(std::shared_ptr<ApiClient> api, Method method,
                                                    std::string path,
                                                    std::optional<nlohmann::json> body,
                                                    std::optional<std::string> token) {
  auto reply =
      co_await detail::send_for_reply(std::move(api), method, std::move(path), std::move(body),
                                      std::move(token), detail::ReplyUse::Discarded);
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  // A non-2xx reply is read in full under the 1 MiB cap first, so its code and message can be
  // reported.
  if (!is_success(reply->status)) {
    co_return fail(parse_api_error(reply->status, reply->body));
  }
  co_return VoidResult{};
}

std::string service_silence_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Whole seconds print as seconds: 30000 ms gives "30 s", while 1500 ms gives "1500 ms" and 0 ms
  // gives "0 ms".
  if (seconds > 0 && std::chrono::seconds(seconds) == limit) {
    return "the service sent no answer for " + std::to_string(seconds) + " s";
  }
  return "the service sent no answer for " + std::to_string(limit.count()) + " ms";
}

async::Task<Result<std::string>> read_capped_body(
    net::HttpExchange& response, std::uint64_t limit,
    std::optional<std::chrono::milliseconds> idle_limit, std::string idle_text) {
  std::string bytes;
  if (const auto announced = announced_length(response.headers())) {
    // An announced length over the cap fails before any byte is read; within the cap it only sizes
    // the reservation and is not checked against the bytes that arrive.
    if (*announced > limit) {
      co_return fail(body_too_large(limit));
    }
    bytes.reserve(static_cast<std::size_t>(*announced));
  }
  const StopFlag never_stopped;
  auto last_progress = net::DeadlineClock::now();
  for (;;) {
    net::BodyChunk chunk = fail(CoreError::other(""));
    if (idle_limit) {
      chunk = co_await net::next_body_chunk_with_deadline(last_progress, *idle_limit, response,
                                                          never_stopped, idle_text);
    } else {
      chunk = co_await response.next_chunk();
    }
    if (!chunk) {
      co_return fail(std::move(chunk.error()));
    }
    // An empty chunk marks the end of the body; the bytes gathered so far are the whole reply.
    if (!*chunk) {
      co_return bytes;
    }
    // The idle deadline restarts from each piece received, so a slow but steady body is not cut
    // off.
    last_progress = net::DeadlineClock::now();
    const std::uint64_t size = (*chunk)->size();
    // Saturating: bytes.size() <= limit here, so the sum cannot wrap unless size is huge.
    if (size > limit - bytes.size()) {
      co_return fail(body_too_large(limit));
    }
    bytes += **chunk;
  }
}

CoreError parse_api_error(std::uint16_t status, std::string_view body) {
  nlohmann::json parsed;
  if (auto value = json::parse_value(body)) {
    parsed = std::move(*value);
  }
  std::string code;
  // first_string stops at the first string key, so a blank "code" falls back to "HTTP_{status}"
  // even when "errorCode" holds text. A non-JSON 503 body gives code and message "HTTP_503".
  if (auto found = first_string(parsed, {"code", "error", "errorCode", "error_code"});
      found && !is_blank(*found)) {
    code = std::move(*found);
  } else {
    code = "HTTP_" + std::to_string(status);
  }
  std::string message;
  // "error" is also a message key: {"error":"bad_token"} gives code and message both "bad_token".
  if (auto found = first_string(parsed, {"message", "error_description", "error"});
      found && !is_blank(*found)) {
    message = std::move(*found);
  } else {
    message = code;
  }
  // Only this exact pair maps to Unauthenticated; another 401 code stays an Api error.
  if (status == 401 && code == "SIGN_IN_REQUIRED") {
    return CoreError::unauthenticated();
  }
  return CoreError::api(status, std::move(code), std::move(message));
}

std::chrono::nanoseconds parse_retry_after(std::optional<std::string_view> header,
                                           std::string_view body,
                                           std::chrono::system_clock::time_point now,
                                           std::chrono::nanoseconds fallback) {
  std::optional<std::chrono::nanoseconds> wait;
  if (header) {
    wait = retry_after_from_header(*header, now);
  }
  // The body is parsed even when the header gave a wait, but it is used only when the header is
  // missing or unusable.
  const auto from_body = retry_after_from_body(body);
  if (!wait) {
    wait = from_body;
  }
  const std::chrono::nanoseconds chosen = wait.value_or(fallback);
  // Example: a past HTTP date gives zero and becomes 1 s; a fallback of 2 hours becomes 3600 s.
  if (chosen < kMinCoolDown) {
    return kMinCoolDown;
  }
  if (chosen >= kMaxCoolDown) {
    return kMaxCoolDown;
  }
  return chosen;
}

}  // namespace tovrel::api
