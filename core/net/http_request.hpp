#pragma once
// What one HTTP request is made of: method, URL, header fields and an optional body.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/net/http_headers.hpp"

namespace tovrel::net {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

std::string_view method_name(HttpMethod m);

// A request body produced piece by piece while it is sent. The client asks for the next piece
// only once the previous one has gone to the transfer, one call at a time, so one piece per
// exchange is in memory whatever the speeds.
//
// A call that is in progress when its exchange is dropped still runs to its end, and its result
// is discarded; a source must therefore keep alive whatever it uses (it is held by shared
// pointer until that call returns).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body; an empty piece ends it. A failure abandons the request, which
  // then fails with Network "request body failed: " and the failure's display text.
  virtual async::Task<Result<std::string>> next_chunk() = 0;
  // A piece that has gone to the transfer, handed back just before the next next_chunk() call
  // (on the same terms) so that its memory can carry the next piece; the last one comes back
  // once the whole body has gone, when no next_chunk() call runs.
  virtual void recycle(std::string /*spent*/) {}
};

// A body whose pieces come from a BodySource; the length is sent as Content-Length and the
// source must deliver exactly that many bytes.
struct StreamBody {
  std::shared_ptr<BodySource> source;
  std::uint64_t length = 0;
};

// No body, a body held in memory, or a streamed body.
using RequestBody = std::variant<std::monostate, std::string, StreamBody>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Content-Length, Transfer-Encoding and Expect are the client's own and are ignored here.
  std::vector<HttpHeader> headers;
  RequestBody body;
  // How long connecting may take; none: no limit (storage exchanges keep their own deadlines).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Off: a redirect answer is the response, whatever its Location.
  bool follow_redirects = true;
  // A storage transfer of many bytes: such exchanges are spread over the network I/O threads
  // (each with its own connections) instead of sharing the service calls' one.
  bool bulk = false;
};

// Header field names are RFC 9110 tokens; values may hold tab and bytes 0x20-0x7E and 0x80-0xFF
// (no other control characters, which could split a header).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// Headers whose values are credentials: never logged, dropped when a redirect leaves the origin.
bool is_credential_header(std::string_view name);

}  // namespace tovrel::net
