#pragma once
// Helpers shared by the fuzz targets. A target is one LLVMFuzzerTestOneInput; the same source is
// linked with replay_main.cpp for the test suite and with AFL++'s driver for fuzzing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that failed: the message, then an abort, which both drivers report as a crash.
[[noreturn]] inline void violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property violated: %.*s: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) {
    violated(what, detail);
  }
}

// A document that the program wrote must read back and be written again byte for byte: what
// it saves, it can resume from.
template <class Read, class Write>
void check_rewrite(std::string_view what, const std::string& written, Read read, Write write) {
  auto again = read(written);
  check(again.has_value(), what, "written form does not read back");
  auto rewritten = write(*again);
  check(rewritten.has_value() && *rewritten == written, what, "written form changes on rewrite");
}

// Splits off the first byte, which several targets use to choose among their decoders.
inline std::optional<std::pair<std::uint8_t, std::string_view>> take_selector(
    std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint8_t>(input.front()), input.substr(1)};
}

}  // namespace tovrel::fuzz
