// The server address check and the URL parser under it. An address that is accepted comes back
// as a canonical origin, which must itself be accepted unchanged: it is what gets stored and
// checked again on the next run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/origin_parser.hpp"
#include "core/config/server_url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  const auto text = fuzz::as_text(data, size);
  if (auto url = config::parse_special_url(text)) {
    (void)config::serialize_origin(*url);
  }
  if (auto origin = config::validate_server_url(text)) {
    auto again = config::validate_server_url(*origin);
    fuzz::check(again.has_value(), "canonical origin refused", *origin);
    fuzz::check(*again == *origin, "canonical origin changed", *origin);
  }
  return 0;
}
