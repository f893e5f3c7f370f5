// The download ledger as read back by a restarted download; a ledger that reads is written
// again, and what is written reads back.

#include <cstddef>
#include <cstdint>

#include "core/download/download_ledger.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  if (auto ledger = download::read_download_ledger(fuzz::as_text(data, size))) {
    if (auto written = download::serialize_download_ledger(*ledger)) {
      fuzz::check_rewrite("download ledger", *written, download::read_download_ledger,
                          download::serialize_download_ledger);
    }
  }
  return 0;
}
