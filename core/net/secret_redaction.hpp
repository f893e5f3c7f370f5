#pragma once
// Keeps URLs (presigned ones carry signatures) and credentials out of error texts.

#include <string>
#include <string_view>
#include <vector>

namespace tovrel::net {

inline constexpr std::string_view kRedacted = "<redacted>";

// text with every occurrence of each secret replaced by "<redacted>", and with every token that
// looks like a URL ("scheme://..." up to white space or a quote) replaced as well. Empty secrets
// are ignored; longer secrets are replaced first so that a URL goes before its own query.
std::string redact_secrets(std::string text, std::vector<std::string> secrets);

}  // namespace tovrel::net
