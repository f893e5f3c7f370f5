#pragma once
// Where a presigned storage URL may lead and which of its texts give it away. Uploads and
// downloads both ask before any byte goes to storage. Pure: no network, no disk.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/net/http_url.hpp"

namespace tovrel::net {

using ParsedUrl = std::expected<HttpUrl, std::string>;

// parse_http_url of a storage URL. One request looks at its URL several times (the storage rule,
// query parameters, the checksum binding), on whichever threads run them: the last few parses
// are kept and shared.
std::shared_ptr<const ParsedUrl> parse_storage_url(std::string_view url);

// The value of the first pair of `query` (without its "?") whose name equals `name` ignoring
// ASCII case, the query read as a form ("+" is a space, percent escapes decoded).
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// query_param of the URL's query. Nothing when absent or when the URL does not parse.
std::optional<std::string> find_query_param(std::string_view url, std::string_view name);

// Storage is reached by https, or by http only on this computer: a signed URL sent in the clear
// over a network would hand out its signature. Other "storage URLs require HTTPS outside this
// computer" for anything else, unparsable URLs included; the text never holds the URL.
VoidResult check_storage_url(std::string_view url);
// check_storage_url on a URL already parsed by parse_storage_url.
VoidResult check_storage_rule(const ParsedUrl& parsed);

// The texts that would give a presigned URL away, for redact_secrets: the URL, its query and its
// signature.
std::vector<std::string> storage_url_secrets(const std::string& url);

}  // namespace tovrel::net
