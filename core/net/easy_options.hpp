#pragma once
// Internal to the HTTP client: every option of one hop's easy handle, the request as well as
// the client's fixed settings (see http_client.hpp).

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/curl_loop.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/http_request.hpp"
#include "core/net/http_url.hpp"

namespace tovrel::net::detail {

// What one hop sends, and through which proxy.
struct HopRequest {
  HttpMethod method;
  const HttpUrl& url;
  const std::vector<HttpHeader>& headers;
  const RequestBody& body;
  long connect_timeout_ms;
  std::string_view proxy;  // empty: none
  std::string_view no_proxy;
};

// Where curl reports back: the four callbacks get `self`, the loop finds the transfer through
// CURLOPT_PRIVATE and keeps its socket books, and curl's error text goes to `error_buffer`
// (CURL_ERROR_SIZE bytes).
struct EasyHooks {
  void* self;
  curl_write_callback on_header;
  curl_write_callback on_write;
  curl_read_callback on_read;
  curl_seek_callback on_seek;
  CurlTransfer* transfer;
  CurlLoop* loop;
  char* error_buffer;
};

// Resets `easy` and sets it up for one hop. The header list it builds replaces `header_list`
// (freed first) and must live as long as the hop. Returns the reason it failed, if it did.
std::optional<std::string> configure_hop(CURL* easy, const HopRequest& hop, const EasyHooks& hooks,
                                         curl_slist*& header_list);

}  // namespace tovrel::net::detail
