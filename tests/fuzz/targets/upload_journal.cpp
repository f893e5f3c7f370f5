// The upload journal replayed onto a saved state of three files. The replay reads a file, so the
// input is written as the journal beside a state path in a private temporary folder each time.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/upload/resume_state.hpp"
#include "core/upload/upload_journal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tovrel;

upload::UploadResumeState saved_state() {
  upload::UploadResumeState state;
  state.serverUrl = "http://127.0.0.1:1";
  state.creationRequestId = "c0000000-0000-4000-8000-000000000000";
  state.route = "desktop";
  for (char n = '0'; n < '3'; ++n) {
    upload::UploadResumeFile file;
    file.name = std::string("f") + n;
    file.canonicalPath = "/data/" + file.name;
    file.size = 100;
    file.modifiedUnixNanos = 5000;
    file.fileId = std::string("a0000000-0000-4000-8000-00000000000") + n;
    file.planRequestId = std::string("b0000000-0000-4000-8000-00000000000") + n;
    state.files.push_back(std::move(file));
  }
  return state;
}

// Removed at exit, so that fuzzing leaves nothing behind.
struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fuzz::violated("scratch folder", "mkdtemp failed");
    }
    folder = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  static const upload::UploadResumeState initial = saved_state();
  const std::filesystem::path state_path = scratch.folder / "session.json";
  {
    std::ofstream journal(upload::upload_journal_path(state_path),
                          std::ios::binary | std::ios::trunc);
    journal.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!journal.flush()) {
      fuzz::violated("scratch journal", "write failed");
    }
  }
  upload::UploadResumeState state = initial;
  if (upload::replay_upload_journal_blocking(state_path, state)) {
    // A replayed state is saved next; its serializer must take whatever the replay accepted.
    (void)upload::has_valid_resource_ids(state);
    if (auto written = upload::serialize_upload_resume_state(state)) {
      fuzz::check_rewrite("replayed upload state", *written, upload::read_upload_resume_state,
                          upload::serialize_upload_resume_state);
    }
  }
  return 0;
}
