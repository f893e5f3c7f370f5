#include "core/net/easy_options.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <variant>

namespace tovrel::net::detail {

namespace {

// The program's version comes from the CMake project (TOVREL_VERSION), like its --version line.
constexpr const char* kUserAgent = "tovrel-desktop/" TOVREL_VERSION;
// Curl reads up to kReceiveBufferSize per call: larger reads measured slower for one stream,
// smaller ones cost more CPU (exchange_state.cpp says where the bytes go next). A streamed upload
// only ever gets a head and a short body back, so it keeps curl's own 16 KiB: a storage PUT need
// not carry 100 KiB per exchange while it is in flight.
constexpr long kReceiveBufferSize = 100 * 1024;
// Each PUT in flight holds one upload buffer beside its own read piece, so with every part in
// flight this is memory many times over. 512 KiB keeps one PUT about as fast over loopback as
// 1 MiB did (256 KiB was markedly slower and cost more CPU per byte) at half the memory.
constexpr long kUploadBufferSize = 512 * 1024;
// Curl's smallest upload buffer. It allocates the buffer whole for each exchange that sends a
// body, so a small body gets a small one rather than a megabyte that is freed right after.
constexpr curl_off_t kMinUploadBufferSize = 16 * 1024;

}  // namespace

std::optional<std::string> configure_hop(CURL* e, const HopRequest& hop, const EasyHooks& hooks,
                                         curl_slist*& header_list) {
  curl_easy_reset(e);
  curl_slist_free_all(header_list);
  header_list = nullptr;
  hooks.error_buffer[0] = '\0';

  bool has_content_type = false;
  for (const auto& h : hop.headers) {
    if (header_name_equals(h.name, "Content-Length") ||
        header_name_equals(h.name, "Transfer-Encoding") || header_name_equals(h.name, "Expect")) {
      continue;
    }
    has_content_type = has_content_type || header_name_equals(h.name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list, line.c_str());
    if (next == nullptr) {
      return "out of memory";
    }
    header_list = next;
  }
  // An empty value removes what curl would add on its own.
  for (const char* line : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (line == nullptr) {
      continue;
    }
    curl_slist* next = curl_slist_append(header_list, line);
    if (next == nullptr) {
      return "out of memory";
    }
    header_list = next;
  }

  const std::string proxy(hop.proxy);
  const std::string no_proxy(hop.no_proxy);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(e, opt, value);
    }
  };
  set(CURLOPT_URL, hop.url.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(hooks.transfer));
  set(CURLOPT_ERRORBUFFER, hooks.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, hop.connect_timeout_ms);
  if (!std::holds_alternative<StreamBody>(hop.body)) {
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_HEADERFUNCTION, hooks.on_header);
  set(CURLOPT_HEADERDATA, hooks.self);
  set(CURLOPT_WRITEFUNCTION, hooks.on_write);
  set(CURLOPT_WRITEDATA, hooks.self);
  set(CURLOPT_READFUNCTION, hooks.on_read);
  set(CURLOPT_READDATA, hooks.self);
  set(CURLOPT_SEEKFUNCTION, hooks.on_seek);
  set(CURLOPT_SEEKDATA, hooks.self);
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(hooks.loop));
  set(CURLOPT_SOCKOPTFUNCTION, &CurlLoop::note_socket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(hooks.loop));

  const bool has_body = !std::holds_alternative<std::monostate>(hop.body);
  curl_off_t length = 0;
  if (const auto* mem = std::get_if<std::string>(&hop.body)) {
    length = static_cast<curl_off_t>(mem->size());
  } else if (const auto* stream = std::get_if<StreamBody>(&hop.body)) {
    if (stream->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return "request body too large";
    }
    length = static_cast<curl_off_t>(stream->length);
  }
  set(CURLOPT_UPLOAD_BUFFERSIZE,
      static_cast<long>(std::clamp<curl_off_t>(length, kMinUploadBufferSize, kUploadBufferSize)));
  switch (hop.method) {
    case HttpMethod::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      break;
    case HttpMethod::Put:
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, length);
      break;
    case HttpMethod::Get:
    case HttpMethod::Delete:
      if (has_body) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, length);
        set(CURLOPT_CUSTOMREQUEST, method_name(hop.method).data());
      } else if (hop.method == HttpMethod::Delete) {
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
      } else {
        set(CURLOPT_HTTPGET, 1L);
      }
      break;
  }
  if (rc != CURLE_OK) {
    return std::string(curl_easy_strerror(rc));
  }
  return std::nullopt;
}

}  // namespace tovrel::net::detail
