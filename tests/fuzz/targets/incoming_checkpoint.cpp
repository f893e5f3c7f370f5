// The incoming receiver's checkpoint as read at start-up; a checkpoint that reads is written
// again, and what is written reads back.

#include <cstddef>
#include <cstdint>

#include "core/incoming/live_state.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  if (auto state = incoming::read_live_state(fuzz::as_text(data, size))) {
    if (auto written = incoming::serialize_live_state(*state)) {
      fuzz::check_rewrite("incoming checkpoint", *written, incoming::read_live_state,
                          incoming::serialize_live_state);
    }
  }
  return 0;
}
