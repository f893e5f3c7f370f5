#pragma once
// The control diagnostics line of one service call whose reply body was read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/progress/diagnostic_line.hpp"

namespace tovrel::progress {

// {"durationMs":…,"operation":…,"status":…,"type":"tovrel-control-diagnostic","version":1}
// followed by a line feed. `operation` is the last "/"-separated segment of the request path;
// names other than init, files, parts, status, refresh, complete, finalize and transfers are
// written as "other".
std::string control_diagnostic_line(std::string_view operation, std::chrono::nanoseconds duration,
                                    std::uint16_t status);

// Where the control lines of one API client go. Decided once, when the client is built: a sink
// that is off costs one test per call.
class ControlDiagnosticSink {
 public:
  // Off: writes nothing.
  ControlDiagnosticSink() = default;
  // On: every line goes to `write`.
  explicit ControlDiagnosticSink(DiagnosticWriter write) : write_(std::move(write)) {}

  // On (writing to `write`) when TOVREL_UPLOAD_DIAGNOSTICS is exactly "1" now, else off.
  static ControlDiagnosticSink from_environment(DiagnosticWriter write = write_diagnostic_line);

  bool enabled() const { return static_cast<bool>(write_); }
  void emit(std::string_view operation, std::chrono::nanoseconds duration,
            std::uint16_t status) const;

 private:
  DiagnosticWriter write_;
};

}  // namespace tovrel::progress
