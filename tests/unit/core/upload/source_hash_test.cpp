/*
 * Tests hash_upload_source, which computes a CRC-32 over a byte range of a queued source file
 * after taking a permit from the context's hash_passes pool. Each pass runs on the fixture runtime
 * through co_spawn and hands back a future, and its result is compared with crc32_update over the
 * same bytes or with the expected CoreError. After each pass the tests check that the pool shows
 * its two permits again, that no hash stage is still active, and that the metrics hook wrote
 * exactly a start and an end line, or none when no permit was taken. Identity mismatches, short
 * files, non-regular sources, stop flags and a full pool are covered.
 */
#include "core/upload/source_hash.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/progress/upload_metrics.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovrel::testing::TempDir;
using tovrel::testing::write_file;

constexpr std::uint64_t kMiB = 1 << 20;

class NullSink : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent&) override {}
};

using tovrel::testing::varied_bytes;

// Reference CRC started from 0 over bytes[offset, offset + length), the value a successful pass
// must return.
std::uint32_t crc_of(const std::string& bytes, std::uint64_t offset, std::uint64_t length) {
  return crc32_update(0, bytes.data() + offset, length);
}

class SourceHashTest : public ::testing::Test {
 protected:
  SourceHashTest() {
    // A context with a sink that drops events; metrics are switched on with a line hook so each
    // test can read the start and end lines a pass writes.
    context = progress::new_transfer_context(std::make_shared<NullSink>(), "send", "upload", 0, 1);
    context->metrics = std::make_shared<progress::UploadMetrics>(
        true, progress::UploadMetrics::Hooks{{}, [this](std::string_view line) {
                                               // The hook and take_lines share lines_mutex, since
                                               // writes and reads can come from different threads.
                                               std::lock_guard lock(lines_mutex);
                                               lines.emplace_back(line);
                                             }});
  }

  // The gate every pass must hold; tests take permits from it directly to stand for passes running
  // elsewhere.
  async::AsyncSemaphore& pool() { return context->limits->gates.hash_passes; }

  UploadFileIdentity source(const fs::path& p, const std::string& bytes) {
    write_file(p, bytes);
    auto id = check_upload_source(SelectedFile{p, "src.bin", bytes.size()});
    EXPECT_TRUE(id.has_value());
    return id.value_or(UploadFileIdentity{});
  }

  std::future<Result<std::uint32_t>> start(const fs::path& p, const UploadFileIdentity& id,
                                           std::uint64_t offset, std::uint64_t length,
                                           StopFlag stop = {}) {
    // Runs the pass on the runtime's executor and returns a future, so the test thread can wait on
    // it with a timeout.
    return boost::asio::co_spawn(rt.executor(),
                                 hash_upload_source(context, p, id, stop, offset, length),
                                 boost::asio::use_future);
  }

  // A hash that does not end within 10 s (a permit that never came back) fails the test.
  std::optional<Result<std::uint32_t>> hash(const fs::path& p, const UploadFileIdentity& id,
                                            std::uint64_t offset, std::uint64_t length,
                                            StopFlag stop = {}) {
    auto f = start(p, id, offset, length, stop);
    if (f.wait_for(10s) != std::future_status::ready) {
      // On timeout the stop flag is set and the future awaited, so the pass has ended before the
      // fixture and its directory go away; nullopt then tells the caller it never finished.
      stop.set();
      f.wait();
      return std::nullopt;
    }
    return f.get();
  }

  std::uint64_t active_hash_stages() const {
    const auto stages = context->metrics->active_stages();
    const auto it = stages.find("hash");
    // Reports 0 both when metrics have no hash entry and when its count is 0.
    return it == stages.end() ? 0 : it->second;
  }

  std::vector<std::string> take_lines() {
    std::lock_guard lock(lines_mutex);
    // Empties the list, so each case reads only its own lines.
    return std::exchange(lines, {});
  }

  TempDir dir;
  async::Runtime rt{2};
  std::shared_ptr<progress::TransferContext> context;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

// Ranges of a 3 MiB + 1 byte file and sources that no longer match, all with one of the two
// permits held elsewhere: a pass that kept its permit would make the next one wait forever.
TEST_F(SourceHashTest, RangesAndFailuresGiveBackStageAndPermit) {
  const fs::path p = dir / "src.bin";
  const std::string bytes = varied_bytes(3 * kMiB + 1);
  const UploadFileIdentity id = source(p, bytes);
  const std::uint64_t size = bytes.size();
  // Each identity differs from the file on disk in one field: modification time plus one, size
  // plus one, canonical path with an extra "x", or both path and time.
  UploadFileIdentity stale = id;
  stale.modifiedUnixNanos = id.modifiedUnixNanos.value_or(0) + 1;
  UploadFileIdentity bigger = id;
  bigger.size += 1;
  UploadFileIdentity moved = id;
  moved.canonicalPath += "x";
  UploadFileIdentity moved_and_stale = stale;
  moved_and_stale.canonicalPath += "x";

  struct Case {
    std::string label;
    UploadFileIdentity identity;
    std::uint64_t offset;
    std::uint64_t length;
    Result<std::uint32_t> want;
    bool opened;  // the stage runs only once the permit is held; it is always ended
  };
  const CoreError eof = CoreError::io("unexpected EOF while hashing");
  const CoreError changed =
      CoreError::other("upload source changed after it was queued; select it again: src.bin");
  const CoreError path_changed =
      CoreError::other("upload source path changed after it was queued: src.bin");
  // A zero-length range at offset size succeeds with CRC 0, while offset size + 5 fails with EOF.
  // The 1 MiB step case runs from 1 MiB − 1 to 2 MiB + 1, one byte before the first 1 MiB boundary
  // to one byte past the second. The size case queues 3145730, the file's 3145729 plus one, and
  // the message names queued size first.
  const std::vector<Case> cases = {
      {"whole file", id, 0, size, crc_of(bytes, 0, size), true},
      {"zero length", id, 0, 0, 0u, true},
      {"zero length at the end", id, size, 0, 0u, true},
      {"across 1 MiB steps", id, kMiB - 1, kMiB + 2, crc_of(bytes, kMiB - 1, kMiB + 2), true},
      {"last byte", id, size - 1, 1, crc_of(bytes, size - 1, 1), true},
      {"one byte past the end", id, size - 10, 11, fail(eof), true},
      {"starts past the end", id, size + 5, 1, fail(eof), true},
      {"time changed", stale, 0, size, fail(changed), true},
      {"time changed, zero length", stale, 0, 0, fail(changed), true},
      {"queued under another canonical path", moved, 0, size, fail(path_changed), true},
      // The path is named before the time, as the recheck names them.
      {"another canonical path and time", moved_and_stale, 0, size, fail(path_changed), true},
      {"size changed", bigger, 0, size,
       fail(CoreError::other("upload source size changed from 3145730 to 3145729: src.bin")), true},
  };
  // Kept for the whole loop, so the pool reads 1 after each case, not 2.
  auto held = pool().try_acquire();
  ASSERT_TRUE(held.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = hash(p, c.identity, c.offset, c.length);
    ASSERT_TRUE(r.has_value()) << "the pass never got a permit";
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(pool().available(), 1u);
    EXPECT_EQ(active_hash_stages(), 0u);
    const auto written = take_lines();
    ASSERT_EQ(written.size(), 2u);
    // Both lines are written even for failing cases, and the start line names the requested
    // length; the trailing comma keeps "bytes":1 from matching inside "bytes":11.
    const std::string bytes_field = "\"bytes\":" + std::to_string(c.length) + ",";
    EXPECT_NE(written[0].find("\"event\":\"start\""), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("\"stage\":\"hash\""), std::string::npos) << written[0];
    EXPECT_NE(written[0].find(bytes_field), std::string::npos) << written[0];
    EXPECT_NE(written[1].find("\"event\":\"end\""), std::string::npos) << written[1];
  }
}

// The nine ASCII digits and a fixed expected value tie the result to the standard CRC-32, apart
// from crc32_update, which the other tests use as their reference.
TEST_F(SourceHashTest, KnownCheckValue) {
  const fs::path p = dir / "digits.txt";
  const UploadFileIdentity id = source(p, "123456789");
  auto r = hash(p, id, 0, 9);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Result<std::uint32_t>(0xCBF43926u));
}

TEST_F(SourceHashTest, SourcesThatAreNotRegularFilesFailAtOnce) {
  // Neither a FIFO nor a directory is a regular file, and both must give the same Other error
  // naming the selected name.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const CoreError not_regular =
      CoreError::other("upload source must remain a regular file and cannot be a symlink: src.bin");
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    const UploadFileIdentity id{p.native(), "src.bin", 0, std::nullopt};
    const auto began = std::chrono::steady_clock::now();
    auto f = start(p, id, 0, 0);
    // A FIFO opened for reading would wait for a writer; nothing may open it.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "blocked";
    // Under 1 s, far inside the 5 s limit, so the error came from the type check and not from a
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(f.get(), Result<std::uint32_t>(fail(not_regular)));
    EXPECT_EQ(pool().available(), 2u);
  }
  // A missing path fails as Io carrying the operating system's message, unlike the FIFO and
  // folder, which fail as Other.
  auto missing = hash(dir / "gone", UploadFileIdentity{"", "src.bin", 1, std::nullopt}, 0, 1);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Result<std::uint32_t>(fail(CoreError::io(
                          (dir / "gone").native() + ": No such file or directory (os error 2)"))));
  EXPECT_EQ(pool().available(), 2u);
  EXPECT_EQ(active_hash_stages(), 0u);
}

TEST_F(SourceHashTest, StopBeforeThePermitIsCancelledAndOpensNothing) {
  // A missing source: had the pass gone past the permit, its error would be Io.
  const fs::path p = dir / "gone";
  const UploadFileIdentity id{"", "src.bin", 1, std::nullopt};
  StopFlag stop;
  stop.set();
  auto r = hash(p, id, 0, 1, stop);
  ASSERT_TRUE(r.has_value());
  // Cancelled rather than the Io a missing file gives, so the stop was seen before the file was
  // touched.
  EXPECT_EQ(*r, Result<std::uint32_t>(fail(CoreError::cancelled())));
  EXPECT_EQ(pool().available(), 2u);
  EXPECT_TRUE(take_lines().empty()) << "no stage without a permit";

  // Stopped while both permits are taken: Cancelled within about 100 ms of the flag.
  auto a = pool().try_acquire();
  auto b = pool().try_acquire();
  ASSERT_TRUE(a.has_value() && b.has_value());
  StopFlag later;
  auto waiting = start(p, id, 0, 1, later);
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  later.set();
  const auto set_at = std::chrono::steady_clock::now();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // 400 ms allows for the wake-up after set; no lines means the cancelled pass never began a
  // stage.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 400ms);
  EXPECT_EQ(waiting.get(), Result<std::uint32_t>(fail(CoreError::cancelled())));
  EXPECT_TRUE(take_lines().empty());
  // Releasing both permits brings the pool back to 2, so the cancelled wait kept none.
  a.reset();
  b.reset();
  EXPECT_EQ(pool().available(), 2u);
}

// Two passes at most: with both permits held, a third pass waits and runs once one comes back.
TEST_F(SourceHashTest, ThirdPassWaitsForAPermit) {
  const fs::path p = dir / "src.bin";
  const std::string bytes = varied_bytes(10);
  const UploadFileIdentity id = source(p, bytes);
  auto a = pool().try_acquire();
  auto b = pool().try_acquire();
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto third = start(p, id, 0, bytes.size());
  // 300 ms with neither a result nor a start line: the pass waits before its stage begins.
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(take_lines().empty()) << "the waiting pass began its stage";
  // reset on the Permit itself gives its slot back, which lets the third pass run.
  a->reset();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), Result<std::uint32_t>(crc_of(bytes, 0, bytes.size())));
  // Only b is still held once the third pass has returned its permit.
  EXPECT_EQ(pool().available(), 1u);
  b->reset();
  EXPECT_EQ(pool().available(), 2u);
}

}  // namespace
}  // namespace tovrel::upload
