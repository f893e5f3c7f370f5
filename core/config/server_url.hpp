#pragma once
// The one check every server address passes before anything is sent to it.

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::config {

// The service's own origin, used when no server address is given.
inline constexpr std::string_view kPublicOrigin = TOVREL_PUBLIC_ORIGIN;

// Turns an address as the user wrote it into a canonical origin ("https://host[:port]", never a
// trailing "/"), or returns the text that explains why it is refused. A blank address gives
// kPublicOrigin. Plain HTTP is accepted only for this computer.
std::expected<std::string, std::string> validate_server_url(std::string_view text);

}  // namespace tovrel::config
