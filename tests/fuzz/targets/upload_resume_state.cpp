// The saved state of an upload session and one of its file entries, as read back at resume; a
// state that reads is checked and written again as the program would, and what is written
// reads back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/upload/resume_state.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrel;
  const std::string_view document = fuzz::as_text(data, size);
  if (auto state = upload::read_upload_resume_state(document)) {
    (void)upload::has_valid_resource_ids(*state);
    if (auto written = upload::serialize_upload_resume_state(*state)) {
      fuzz::check_rewrite("upload resume state", *written, upload::read_upload_resume_state,
                          upload::serialize_upload_resume_state);
    }
  }
  if (auto file = upload::read_upload_resume_file(document)) {
    (void)upload::has_valid_resource_ids(*file);
  }
  return 0;
}
