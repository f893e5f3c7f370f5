#pragma once
// The one road of every service call: base URL, bearer token, compact JSON body, the client's
// connect and idle limits, the reply read under its size cap, one control diagnostic, and the
// reply decoded into a record or turned into Api / Unauthenticated. No retries here: callers
// decide. A caller that needs more of the reply than its record (the upload initialisation's
// cool-down) sends with exchange_api_request and finishes with finish_api_reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/decode.hpp"

namespace tovrel::net {
class HttpExchange;
}

namespace tovrel::api {

enum class Method : std::uint8_t { Get, Post, Delete };

inline constexpr std::uint64_t kSuccessBodyLimit = 67108864;  // 64 MiB, status 200-299
inline constexpr std::uint64_t kErrorBodyLimit = 1048576;     // 1 MiB, every other status
inline constexpr std::size_t kBodyExcerptBytes = 300;

// A reply whose body has been read, whatever its status.
struct ApiReply {
  std::uint16_t status = 0;
  std::optional<std::string> retryAfter;  // the first Retry-After header
  std::string body;
};

namespace detail {

enum class ReplyUse : std::uint8_t { Decoded, Discarded };

// Steps shared by both variants: sends and reads the capped body. A Decoded reply writes the
// control diagnostic.
async::Task<Result<ApiReply>> send_for_reply(std::shared_ptr<ApiClient> api, Method method,
                                             std::string path, std::optional<nlohmann::json> body,
                                             std::optional<std::string> token, ReplyUse use);

// Other "unexpected response from {path}: {fault} (body: {excerpt})". The excerpt is the first
// 300 bytes shown as text, or empty when `redact` is set.
CoreError unexpected_response(std::string_view path, std::string_view fault, std::string_view body,
                              bool redact);

// Replies whose records can carry a token, a presigned URL or a share link never quote their body.
template <class T>
constexpr bool reply_redacted() {
  if constexpr (json::Record<T>) {
    return json::Codec<T>::kSpec.redacts;
  } else {
    return false;
  }
}

}  // namespace detail

// The path as it may be shown: the token of an upload-link path ("/api/u/{token}") becomes "…".
std::string display_path(std::string_view path);

// Whether a decode failure may quote the reply. Records marked `.redacting()` never do; a
// value-tree reply that can carry links or tokens asks for Hidden.
enum class Excerpt : std::uint8_t { Shown, Hidden };

// Decodes a 2xx body into T by the record rules; a failure is the unexpected-response error.
template <class T>
Result<T> decode_api_reply(std::string_view path, std::string_view body,
                           Excerpt excerpt = Excerpt::Shown) {
  auto decoded = json::decode<T>(body);
  if (!decoded) {
    const bool redact = detail::reply_redacted<T>() || excerpt == Excerpt::Hidden;
    return fail(
        detail::unexpected_response(display_path(path), decoded.error().text, body, redact));
  }
  return decoded;
}

// An error reply as Api {status, code, message}, or Unauthenticated for 401 "SIGN_IN_REQUIRED".
CoreError parse_api_error(std::uint16_t status, std::string_view body);

// A read reply as the call's result: a 2xx body decoded into T, else parse_api_error.
template <class T>
Result<T> finish_api_reply(std::string_view path, const ApiReply& reply,
                           Excerpt excerpt = Excerpt::Shown) {
  if (reply.status < 200 || reply.status > 299) {
    return fail(parse_api_error(reply.status, reply.body));
  }
  return decode_api_reply<T>(path, reply.body, excerpt);
}

// One request up to its read reply and its control diagnostic; an error status is no failure
// here. Fails only when nothing usable came back (refused server URL, transport, body cap).
async::Task<Result<ApiReply>> exchange_api_request(std::shared_ptr<ApiClient> api, Method method,
                                                   std::string path,
                                                   std::optional<nlohmann::json> body,
                                                   std::optional<std::string> token);

// One request; a 2xx body decoded into T (a json record, or nlohmann::json for any JSON value).
template <class T>
async::Task<Result<T>> send_api_request(std::shared_ptr<ApiClient> api, Method method,
                                        std::string path, std::optional<nlohmann::json> body,
                                        std::optional<std::string> token,
                                        Excerpt excerpt = Excerpt::Shown) {
  auto reply = co_await detail::send_for_reply(std::move(api), method, path, std::move(body),
                                               std::move(token), detail::ReplyUse::Decoded);
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  co_return finish_api_reply<T>(path, *reply, excerpt);
}

// One request whose 2xx body is read under the 64 MiB cap and dropped. No cool-down and no
// diagnostic.
async::Task<VoidResult> send_api_request_no_content(std::shared_ptr<ApiClient> api, Method method,
                                                    std::string path,
                                                    std::optional<nlohmann::json> body,
                                                    std::optional<std::string> token);

// The whole body of a response (after its head arrived), at most `limit` bytes: Other "server
// response body exceeds {} bytes" when the announced or the received length passes it; Network on a
// transport failure, or with `idle_text` when `idle_limit` passes without a piece of the body.
async::Task<Result<std::string>> read_capped_body(
    net::HttpExchange& response, std::uint64_t limit,
    std::optional<std::chrono::milliseconds> idle_limit = std::nullopt, std::string idle_text = {});

// The Network text of a service call that got no byte of its answer for `limit`.
std::string service_silence_text(std::chrono::milliseconds limit);

// The upload cool-down after a 429: the Retry-After header (seconds or an HTTP date), else the
// body's "retryAfterSeconds", else `fallback`; at least 1 s, at most 3600 s.
std::chrono::nanoseconds parse_retry_after(
    std::optional<std::string_view> header, std::string_view body,
    std::chrono::system_clock::time_point now,
    std::chrono::nanoseconds fallback = kDefaultUploadCoolDown);

}  // namespace tovrel::api
