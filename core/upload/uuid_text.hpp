#pragma once
// Reading the text form of a UUID, shared by the finalize digest (which binds its 16 bytes) and
// the check of the ids that a saved upload state carries.

#include <array>
#include <optional>
#include <string_view>

namespace tovrel::upload {

// The 16 bytes of a UUID in its hyphenated (8-4-4-4-12) or plain 32-digit form, hexadecimal
// digits in either letter case; none for any other text.
std::optional<std::array<unsigned char, 16>> parse_uuid(std::string_view text);

}  // namespace tovrel::upload
