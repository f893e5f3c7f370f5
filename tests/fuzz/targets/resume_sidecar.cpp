// The resume sidecar of a partial file as read back by a restarted download, then matched
// against a download of its own size and chunk size, which walks every entry's arithmetic.

#include <cstddef>
#include <cstdint>

#include "core/download/resume_sidecar.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  auto state = download::read_download_resume_state(fuzz::as_text(data, size));
  if (!state) {
    return 0;
  }
  if (auto written = download::serialize_download_resume_state(*state)) {
    fuzz::check_rewrite("resume sidecar", *written, download::read_download_resume_state,
                        download::serialize_download_resume_state);
  }
  if (state->chunkSize != 0) {
    const std::uint64_t chunks =
        state->fileSize / state->chunkSize + (state->fileSize % state->chunkSize != 0 ? 1 : 0);
    (void)download::resume_state_matches(*state, state->fileKey, state->fileSize, state->chunkSize,
                                         chunks);
    (void)download::resume_state_matches(*state, state->fileKey, state->fileSize, state->chunkSize,
                                         4096);
  }
  return 0;
}
