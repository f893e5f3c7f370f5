/*
 * Scrubs error texts. Each given secret is replaced, longest first, and then every URL-shaped
 * token is replaced, so a URL missing from the list still does not show.
 */
#include "core/net/secret_redaction.hpp"

#include <algorithm>

namespace tovrel::net {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

std::string redact_url_tokens(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t start = pos;
    while (start > copied && is_scheme_char(text[start - 1])) {
      --start;
    }
    std::size_t end = pos + 3;
    while (end < text.size() && !ends_token(text[end])) {
      ++end;
    }
    out.append(text, copied, start - copied);
    out.append(kRedacted);
    copied = end;
    pos = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string redact_secrets(std::string text, std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), kRedacted);
      // Searching resumes after the marker, so a secret that occurs inside "<redacted>" cannot
      // loop forever.
      pos += kRedacted.size();
    }
  }
  return redact_url_tokens(text);
}

}  // namespace tovrel::net
