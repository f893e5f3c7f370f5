/*
 * Checks presigned storage URLs and pulls values out of their queries, building on parse_http_url.
 * Parses go through a shared cache of eight recent URLs, reusing slots in turn, so repeated looks
 * at one URL cost one parse. Query values are read as form data and decoded with curl. The storage
 * rule allows https anywhere and http only on local hosts.
 */
#include "core/net/storage_url.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <new>

#include "core/net/http_headers.hpp"
#include "core/net/local_host.hpp"

namespace tovrel::net {

namespace {

// The last few parses, looked up by the URL's text: a parse depends on the text alone.
class RecentUrls {
 public:
  std::shared_ptr<const ParsedUrl> parse(std::string_view url) {
    {
      const std::lock_guard lock(mutex_);
      for (const Entry& entry : entries_) {
        // entry.parsed is empty only in slots never filled, so an empty URL cannot match one.
        if (entry.parsed && entry.url == url) {
          return entry.parsed;
        }
      }
    }
    // The parse runs outside the lock, so other threads keep using the cache meanwhile. A slot is
    // overwritten in round-robin order, and holders of its old result keep that result through the
    // shared pointer.
    auto parsed = std::make_shared<const ParsedUrl>(parse_http_url(url));
    const std::lock_guard lock(mutex_);
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot.url.assign(url);
    slot.parsed = parsed;
    return parsed;
  }

 private:
  struct Entry {
    std::string url;
    std::shared_ptr<const ParsedUrl> parsed;
  };
  std::mutex mutex_;
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool needs_form_decoding(std::string_view raw) {
  return raw.find_first_of("%+") != std::string_view::npos;
}

// One name or value of a form-encoded query: "+" is a space, then percent escapes are decoded.
std::string form_decode(std::string_view raw) {
  if (!needs_form_decoding(raw)) {
    return std::string(raw);
  }
  std::string text(raw);
  // Plus signs turn into spaces before unescaping, so "%2B" still decodes to a literal plus.
  for (auto& c : text) {
    if (c == '+') {
      c = ' ';
    }
  }
  int len = 0;
  const std::unique_ptr<char, CurlFree> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &len));
  if (!decoded) {
    throw std::bad_alloc();
  }
  return std::string(decoded.get(), static_cast<std::size_t>(len));
}

}  // namespace

std::shared_ptr<const ParsedUrl> parse_storage_url(std::string_view url) {
  // Never destroyed: a worker thread may still check a URL while the process ends.
  static RecentUrls* const recent = new RecentUrls;
  return recent->parse(url);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    const bool named = needs_form_decoding(raw_name)
                           ? header_name_equals(form_decode(raw_name), name)
                           : header_name_equals(raw_name, name);
    if (named) {
      // A name with no "=" yields an empty value, which differs from an absent name, which yields
      // nullopt.
      return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_query_param(std::string_view url, std::string_view name) {
  const std::shared_ptr<const ParsedUrl> parsed = parse_storage_url(url);
  if (!*parsed) {
    return std::nullopt;
  }
  return query_param((*parsed)->query, name);
}

VoidResult check_storage_rule(const ParsedUrl& parsed) {
  // A URL that did not parse fails in the same way as plain http off this computer.
  if (parsed && (parsed->scheme == "https" ||
                 (parsed->scheme == "http" && is_local_host(parsed->host)))) {
    return {};
  }
  return fail(CoreError::other("storage URLs require HTTPS outside this computer"));
}

VoidResult check_storage_url(std::string_view url) {
  return check_storage_rule(*parse_storage_url(url));
}

std::vector<std::string> storage_url_secrets(const std::string& url) {
  std::vector<std::string> secrets{url};
  if (const auto q = url.find('?'); q != std::string::npos) {
    // The query ends at a fragment or at the end of the URL. With no "#", substr clamps the
    // oversized length.
    secrets.push_back(url.substr(q + 1, url.find('#', q) - q - 1));
  }
  if (auto signature = find_query_param(url, "X-Amz-Signature")) {
    secrets.push_back(std::move(*signature));
  }
  return secrets;
}

}  // namespace tovrel::net
