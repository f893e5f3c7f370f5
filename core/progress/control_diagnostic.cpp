/*
 * Builds one JSON diagnostic line per service call and hands it to a sink's writer when the sink
 * is on. from_environment picks on or off once, and emit then only tests whether a writer is set.
 */
#include "core/progress/control_diagnostic.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/progress/clock.hpp"

namespace tovrel::progress {
namespace {

std::string_view known_operation(std::string_view operation) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "init", "files", "parts", "status", "refresh", "complete", "finalize", "transfers"};
  for (auto known : kKnown) {
    // Returns the table's own view, so the result never refers to the caller's text.
    if (operation == known) return known;
  }
  return "other";
}

}  // namespace

std::string control_diagnostic_line(std::string_view operation, std::chrono::nanoseconds duration,
                                    std::uint16_t status) {
  nlohmann::json line = nlohmann::json::object();  // keys kept in byte order
  // The nanoseconds are converted to the clock's duration, then floored to whole milliseconds; for
  // example, 1999999 ns gives 1.
  line["durationMs"] = whole_millis(std::chrono::duration_cast<Clock::duration>(duration));
  line["operation"] = std::string(known_operation(operation));
  line["status"] = status;
  line["type"] = "tovrel-control-diagnostic";
  line["version"] = 1;
  return line.dump() + "\n";
}

ControlDiagnosticSink ControlDiagnosticSink::from_environment(DiagnosticWriter write) {
  if (!upload_diagnostics_requested()) {
    return ControlDiagnosticSink();
  }
  return ControlDiagnosticSink(std::move(write));
}

void ControlDiagnosticSink::emit(std::string_view operation, std::chrono::nanoseconds duration,
                                 std::uint16_t status) const {
  if (!write_) return;
  write_(control_diagnostic_line(operation, duration, status));
}

}  // namespace tovrel::progress
