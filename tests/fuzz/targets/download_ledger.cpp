// The download ledger as read back by a restarted download; a ledger that reads is written again.

#include <cstddef>
#include <cstdint>

#include "core/download/download_ledger.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  if (auto ledger = download::read_download_ledger(fuzz::as_text(data, size))) {
    (void)download::serialize_download_ledger(*ledger);
  }
  return 0;
}
