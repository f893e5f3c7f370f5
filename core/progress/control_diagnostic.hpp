#pragma once
// The control diagnostics line of one service call whose reply body was read.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/progress/diagnostic_line.hpp"

namespace tovrel::progress {

// When TOVREL_UPLOAD_DIAGNOSTICS is exactly "1" (read on every call), writes
// {"durationMs":…,"operation":…,"status":…,"type":"tovrel-control-diagnostic","version":1}.
// `operation` is the last "/"-separated segment of the request path; names other than init,
// files, parts, status, refresh, complete, finalize and transfers are written as "other".
void emit_control_diagnostic(std::string_view operation, std::chrono::nanoseconds duration,
                             std::uint16_t status);
void emit_control_diagnostic(std::string_view operation, std::chrono::nanoseconds duration,
                             std::uint16_t status, const DiagnosticWriter& write);

}  // namespace tovrel::progress
