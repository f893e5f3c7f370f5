#pragma once
// A transfer on the local service, a source file, and an upload of it initialised with a plan:
// what the tests of the part workers and of the content upload start from.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/uploads.hpp"
#include "core/base/crc32.hpp"
#include "core/base/uuid.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/completion.hpp"
#include "core/upload/content_upload.hpp"
#include "core/upload/upload_plan.hpp"
#include "tests/unit/core/api/fake_service.hpp"
#include "tests/unit/core/progress/recording_sink.hpp"

namespace tovrel::upload::testing {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kPart = 5 * kMiB;  // the service's part size

// Every event, kept for the check that none carries a presigned URL.
using progress::testing::RecordingSink;

// A text that must never reach the user: a presigned URL or its signature.
inline bool leaks_storage_url(const std::string& text) {
  return text.find("/storage/") != std::string::npos ||
         text.find("X-Amz-Signature") != std::string::npos ||
         text.find("http://") != std::string::npos;
}

inline std::string error_texts(const CoreError& e) {
  std::string all = e.text;
  all += '\n';
  all += e.code;
  all += '\n';
  all += e.message;
  return all;
}

// One file and its upload on the service.
struct Upload {
  SelectedFile file;
  UploadFileIdentity identity;
  UploadPlan plan;
  std::string content;
  std::shared_ptr<progress::TransferContext> context;  // the file's, child of the run's
  limits::TransferSlot slot;
};

// Back-offs, recorded instead of taken; workers on several threads add to one record.
class Backoffs {
 public:
  void add(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    seen_.push_back(n);
  }
  std::vector<std::uint32_t> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> seen_;
};

inline async::Task<void> record_backoff(std::shared_ptr<Backoffs> seen, std::uint32_t n) {
  seen->add(n);
  co_return;
}
inline async::Task<void> skip_wait(async::Clock::duration) {
  co_return;
}

class UploadTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto t = control("POST", "/transfers", nlohmann::json::object());
    transfer_id_ = t["id"].get<std::string>();
    sender_token_ = t["senderToken"].get<std::string>();
    api_ = client();
    run_ = progress::new_transfer_context(sink_, "send", "upload", 0, 1);
    run_->limits = api_->limits;
    tuning_.backoff = std::bind_front(&record_backoff, pass_waits_);
    tuning_.parts.backoff = std::bind_front(&record_backoff, part_waits_);
    tuning_.completion.sleep = &skip_wait;
  }

  void TearDown() override {
    // Holds some tests already let go of; what is still held goes now.
    control("POST", "/faults/clear", nlohmann::json::object());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control("GET", "/held")["held"].empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& event : sink_->events()) {
      EXPECT_FALSE(leaks_storage_url(event.error.value_or(""))) << *event.error;
      EXPECT_FALSE(leaks_storage_url(event.currentFile.value_or("")));
    }
    EXPECT_TRUE(control("GET", "/violations")["violations"].empty())
        << control("GET", "/violations").dump();
    ServiceTest::TearDown();
  }

  UploadRoute route() const { return UploadRoute::desktop(sender_token_); }

  static std::string bytes(std::uint64_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::uint64_t i = 0; i < size; i += 8) {
      const std::uint64_t word = gen();
      for (std::uint64_t j = 0; j < 8 && i + j < size; ++j) {
        out[i + j] = static_cast<char>(word >> (8 * j));
      }
    }
    return out;
  }

  void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // The identity the caller would hand over for the file as it is now.
  static UploadFileIdentity identity_of(const SelectedFile& file) {
    auto identity = check_upload_source(file);
    EXPECT_TRUE(identity) << identity.error().text;
    return identity.value_or(UploadFileIdentity{});
  }

  // A file of `size` bytes and its upload. With `with_crc` a small file gets a single PUT;
  // without, every file is cut into parts.
  Upload start(const std::string& name, std::uint64_t size, bool with_crc, std::uint32_t seed = 7) {
    Upload u;
    u.content = bytes(size, seed);
    const auto path = config_dir() / name;
    write_file(path, u.content);
    u.file = SelectedFile{path, name, size};
    u.identity = identity_of(u.file);
    std::optional<std::string> crc;
    if (with_crc) {
      crc = crc32_hex(crc32_update(0, u.content.data(), u.content.size()));
    }
    auto raw = run(api::init_upload(api_, route().upload_target(), transfer_id_, name, size,
                                    new_uuid_v4(), std::nullopt, crc));
    EXPECT_TRUE(raw) << raw.error().text;
    auto plan = validate_upload_plan(std::move(raw).value_or(api::UploadInitRaw{}), size);
    EXPECT_TRUE(plan) << plan.error().text;
    u.plan = std::move(plan).value_or(UploadPlan{});
    u.context = progress::new_transfer_context(sink_, "send", "upload", size, 1);
    u.context->limits = api_->limits;
    u.context->parent = run_;
    auto slot = limits::TransferSlot::try_acquire(api_->limits->upload);
    EXPECT_TRUE(slot);
    u.slot = std::move(slot).value_or(limits::TransferSlot{});
    return u;
  }

  async::Task<Result<std::uint32_t>> content(Upload& u, StopFlag stop = {},
                                             std::optional<std::uint32_t> known_crc = {}) {
    // Named first: see the call in file_upload.cpp on GCC 12 and prvalue coroutine arguments.
    ContentUpload c{.plan = u.plan,
                    .api = api_,
                    .route = route(),
                    .known_crc = known_crc,
                    .file = u.file,
                    .identity = u.identity,
                    .context = u.context,
                    .stop = std::move(stop),
                    .slot = u.slot,
                    .tuning = tuning_};
    return upload_file_content(std::move(c));
  }

  Result<std::uint32_t> upload(Upload& u, StopFlag stop = {},
                               std::optional<std::uint32_t> known_crc = {}) {
    auto result = run(content(u, std::move(stop), known_crc));
    if (!result) {
      EXPECT_FALSE(leaks_storage_url(error_texts(result.error()))) << error_texts(result.error());
    }
    return result;
  }

  // The plan the service holds now, as a resumed upload would get it.
  UploadPlan plan_now(const Upload& u) {
    auto plan = run(fetch_upload_plan(api_, route(), u.plan.uploadId, u.file.size, StopFlag{}));
    EXPECT_TRUE(plan) << plan.error().text;
    return std::move(plan).value_or(UploadPlan{});
  }

  std::string uploads_path(const Upload& u, const std::string& what) const {
    std::string path = "/api/desktop/v1/uploads/";
    path += u.plan.uploadId;
    path += "/";
    path += what;
    return path;
  }
  static std::string part_path(const Upload& u, std::uint32_t n) {
    std::string path = "/storage/tovrel-fake/";
    path += u.plan.uploadId;
    path += "-part";
    path += std::to_string(n);
    return path;
  }
  static std::string storage_path(const Upload& u) {
    std::string path = "/storage/tovrel-fake/";
    path += u.plan.uploadId;
    path += "-*";
    return path;
  }

  nlohmann::ordered_json signings(const Upload& u) {
    return requests("POST", uploads_path(u, "parts"));
  }
  nlohmann::ordered_json puts(const Upload& u) { return requests("PUT", storage_path(u)); }
  nlohmann::ordered_json status_calls(const Upload& u) {
    return requests("GET", uploads_path(u, "status"));
  }
  nlohmann::ordered_json completions(const Upload& u) {
    return requests("POST", uploads_path(u, "complete"));
  }

  // How often each part was named in a signing request.
  std::map<std::uint32_t, int> signed_counts(const Upload& u) {
    std::map<std::uint32_t, int> counts;
    for (const auto& entry : signings(u)) {
      for (const auto& n : entry["body"]["partNumbers"]) {
        ++counts[n.get<std::uint32_t>()];
      }
    }
    return counts;
  }

  // The stored file: complete, and of the source's size and CRC-32.
  void expect_stored(const Upload& u) {
    const auto files = control("GET", "/transfers/" + transfer_id_ + "/files");
    bool found = false;
    for (const auto& f : files["files"]) {
      if (f["uploadId"] == u.plan.uploadId) {
        found = true;
        EXPECT_EQ(f["complete"], true);
        EXPECT_EQ(f["sizeBytes"].get<std::uint64_t>(), u.content.size());
        EXPECT_EQ(f["crc32"], crc32_hex(crc32_update(0, u.content.data(), u.content.size())));
      }
    }
    EXPECT_TRUE(found) << files.dump();
  }

  void settings(nlohmann::json values) { control("POST", "/settings", values); }

  std::string transfer_id_;
  std::string sender_token_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<progress::TransferContext> run_;
  std::shared_ptr<Backoffs> pass_waits_ = std::make_shared<Backoffs>();
  std::shared_ptr<Backoffs> part_waits_ = std::make_shared<Backoffs>();
  ContentUploadTuning tuning_;
};

}  // namespace tovrel::upload::testing
