#pragma once
// Text from the service or the file system, made harmless before it reaches a terminal.

#include <string>
#include <string_view>

namespace tovrel::cli {

// text with every control character (C0, DEL, C1, so ESC and CSI too), every bidirectional
// embedding, override and isolate (U+202A-U+202E, U+2066-U+2069) and every ill-formed UTF-8
// sequence replaced by U+FFFD, so that a file name or a server message cannot move the cursor,
// recolour, retitle or otherwise drive the terminal it is printed on, nor read in another order
// than it is written.
std::string terminal_safe_text(std::string_view text);

}  // namespace tovrel::cli
