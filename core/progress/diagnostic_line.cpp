/*
 * Reads the diagnostics switch from the environment and writes whole lines to standard error under
 * the stream's lock.
 */
#include "core/progress/diagnostic_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovrel::progress {

bool upload_diagnostics_requested() {
  const char* value = std::getenv("TOVREL_UPLOAD_DIAGNOSTICS");
  // Any other value, such as "true" or "01", leaves diagnostics off.
  return value != nullptr && std::string_view(value) == "1";
}

void write_diagnostic_line(std::string_view line) {
  flockfile(stderr);
  fwrite_unlocked(line.data(), 1, line.size(), stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace tovrel::progress
