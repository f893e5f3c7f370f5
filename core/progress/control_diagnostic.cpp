#include "core/progress/control_diagnostic.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "core/progress/clock.hpp"

namespace tovrel::progress {
namespace {

std::string_view known_operation(std::string_view operation) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "init", "files", "parts", "status", "refresh", "complete", "finalize", "transfers"};
  for (auto known : kKnown) {
    if (operation == known) return known;
  }
  return "other";
}

}  // namespace

void emit_control_diagnostic(std::string_view operation, std::chrono::nanoseconds duration,
                             std::uint16_t status) {
  emit_control_diagnostic(operation, duration, status, write_diagnostic_line);
}

void emit_control_diagnostic(std::string_view operation, std::chrono::nanoseconds duration,
                             std::uint16_t status, const DiagnosticWriter& write) {
  if (!upload_diagnostics_requested()) return;
  nlohmann::json line = nlohmann::json::object();  // keys kept in byte order
  line["durationMs"] = whole_millis(std::chrono::duration_cast<Clock::duration>(duration));
  line["operation"] = std::string(known_operation(operation));
  line["status"] = status;
  line["type"] = "tovrel-control-diagnostic";
  line["version"] = 1;
  write(line.dump() + "\n");
}

}  // namespace tovrel::progress
