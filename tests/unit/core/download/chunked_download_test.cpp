#include "core/download/chunked_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/download/local_ids.hpp"
#include "core/download/resume_sidecar.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"
#include "core/progress/transfer_context.hpp"
#include "tests/unit/core/download/shared_manifest_fixture.hpp"

namespace tovrel::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pattern_bytes;

constexpr std::uint64_t kChunk = 64 * 1024;

class PhaseSink final : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<progress::ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view phase) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        events_, [phase](const progress::ProgressEvent& e) { return e.phase == phase; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<progress::ProgressEvent> events_;
};

async::Task<void> no_wait(async::Clock::duration) {
  co_return;
}

// The chunk a storage GET asked for, from its "Range: bytes=a-b" header.
std::uint64_t chunk_of(const json& get, std::uint64_t chunk_size) {
  const std::string range = get["headers"]["Range"].get<std::string>();
  return std::stoull(range.substr(6, range.find('-') - 6)) / chunk_size;
}

class ChunkedDownloadTest : public testing::DownloadServiceTest {
 protected:
  void SetUp() override {
    DownloadServiceTest::SetUp();
    partial_path_ = dir_.path() / ".tovrel-x-key.part";
    sidecar_path_ = resume_sidecar_path(partial_path_);
    tuning_.headers_idle = 5s;
    tuning_.body_idle = 5s;
    tuning_.error_body_idle = 2s;
    tuning_.sleep = &no_wait;
  }
  void TearDown() override {
    fd_.reset();
    DownloadServiceTest::TearDown();
  }

  // One file of `size` pattern bytes on the service, and an open, empty partial for it.
  void seed_file(std::size_t size) {
    content_ = pattern_bytes(size, 3);
    seed(json::array({{{"name", "file.bin"}, {"content", content_}}}));
    file_ = shared_->entry(0);
    open_partial();
  }

  void open_partial() {
    fd_.reset(::open(partial_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd_.valid());
  }

  // The partial as an earlier run left it, with a sidecar listing `chunks` of the file.
  void leave_partial(const std::string& bytes, const std::vector<DownloadResumeChunk>& chunks,
                     std::uint64_t chunk_size = kChunk) {
    ASSERT_TRUE(platform::write_file_in_place(partial_path_, bytes, 0600));
    DownloadResumeState state;
    state.fileKey = download_file_key(file_);
    state.fileSize = file_.sizeBytes;
    state.chunkSize = chunk_size;
    state.completed = chunks;
    ASSERT_TRUE(run(persist_download_resume_state(sidecar_path_, state)));
    open_partial();
  }

  DownloadResumeChunk chunk_entry(std::uint64_t index, std::uint64_t chunk_size = kChunk) const {
    const std::uint64_t start = index * chunk_size;
    const std::uint64_t len = std::min<std::uint64_t>(chunk_size, content_.size() - start);
    return {index, crc32_update(0, content_.data() + start, len), len};
  }

  std::vector<DownloadResumeChunk> all_chunks(std::uint64_t count) const {
    std::vector<DownloadResumeChunk> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      out.push_back(chunk_entry(i));
    }
    return out;
  }

  async::Task<Result<std::uint32_t>> download_task(std::uint64_t chunk_size = kChunk) {
    return download_file_ranges(download_id_, partial_path_, fd_.get(), sidecar_path_, 0,
                                chunk_size, api_, file_, shared_, renewal_lock_, context_, stop_,
                                tuning_);
  }
  Result<std::uint32_t> download(std::uint64_t chunk_size = kChunk) {
    return run(download_task(chunk_size));
  }

  std::optional<DownloadResumeState> sidecar() {
    return run(load_download_resume_state(sidecar_path_));
  }
  std::string partial_bytes() const {
    auto bytes = platform::read_regular_file(partial_path_, 64 * 1024 * 1024);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }
  std::vector<std::uint64_t> requested_chunks(std::uint64_t chunk_size = kChunk) {
    std::vector<std::uint64_t> out;
    for (const auto& get : storage_gets()) {
      out.push_back(chunk_of(get, chunk_size));
    }
    return out;
  }
  std::uint32_t content_crc() const { return crc32_update(0, content_.data(), content_.size()); }

  std::filesystem::path partial_path_;
  std::filesystem::path sidecar_path_;
  platform::UniqueFd fd_;
  std::string content_;
  api::ManifestFile file_;
  std::shared_ptr<PhaseSink> sink_ = std::make_shared<PhaseSink>();
  std::shared_ptr<progress::TransferContext> context_ = [this] {
    auto c = progress::new_transfer_context(sink_, "receive", "download", 0, 1);
    return c;
  }();
  RangeTuning tuning_;
  StopFlag stop_;
};

TEST_F(ChunkedDownloadTest, FreshFileArrivesWholeWithEveryChunkRecorded) {
  // Four chunks, the last one short.
  ASSERT_NO_FATAL_FAILURE(seed_file(3 * kChunk + 1000));

  const auto crc = download();

  ASSERT_TRUE(crc) << format_core_error(crc.error());
  EXPECT_EQ(*crc, content_crc());
  EXPECT_EQ(partial_bytes(), content_);
  const auto state = sidecar();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->completed, all_chunks(4));
  EXPECT_EQ(state->chunkSize, kChunk);
  // The probe comes first and alone; each chunk is asked for once.
  auto chunks = requested_chunks();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], 0u);
  std::ranges::sort(chunks);
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Nothing retained still starts the bar, at 0; verifying comes once, at the end.
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "transferring");
  EXPECT_EQ(events.front().doneBytes, 0u);
  EXPECT_EQ(events.back().phase, "verifying");
  EXPECT_EQ(sink_->count("verifying"), 1u);
  EXPECT_EQ(context_->done_bytes(), content_.size());
}

}  // namespace
}  // namespace tovrel::download
