#pragma once
// Diagnostics lines on standard error, switched on by TOVREL_UPLOAD_DIAGNOSTICS=1.

#include <functional>
#include <string_view>

namespace tovrel::progress {

// Receives one whole line, line feed included. Tests capture lines with their own writer.
using DiagnosticWriter = std::function<void(std::string_view line)>;

// True when TOVREL_UPLOAD_DIAGNOSTICS is exactly "1".
bool upload_diagnostics_requested();

// Writes the line to standard error in one write under stdio's lock of the stream, so lines of
// several threads never mix. A failed write loses the line and nothing else.
void write_diagnostic_line(std::string_view line);

}  // namespace tovrel::progress
