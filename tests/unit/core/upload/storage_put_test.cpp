/*
 * Tests put_upload_part, which sends one byte range of a source file to a presigned storage URL
 * served by the local fake service, and upload_piece_size. A test builds a StoragePut from the
 * service's own single-PUT plan or from a URL answered by a queued accept fault, starts it on the
 * fixture runtime and hands the future to finish. finish checks what every attempt must leave: all
 * part-PUT permits free, no put stage open, progress credited only on success, and no URL, query
 * or signature in any metrics line or error text. Faults queued through the service's control
 * routes supply holds, slow reads, redirects, error bodies and bad ETags.
 */
#include "core/upload/storage_put.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/api/uploads.hpp"
#include "core/async/time.hpp"
#include "core/base/crc32.hpp"
#include "core/base/uuid.hpp"
#include "core/config/transfer_settings.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/limits/upload_gates.hpp"
#include "core/net/http_client.hpp"
#include "core/net/storage_url.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/presigned_checks.hpp"
#include "core/upload/upload_plan.hpp"
#include "tests/unit/core/api/fake_service.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
// The fake service's storage route prefix; accepting_url and the redirect target both build URLs
// under it.
constexpr std::string_view kStoragePath = "/storage/tovrel-fake/";

class NullSink : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent&) override {}
};

using tovrel::testing::varied_bytes;

// CRC of the whole string, started from 0.
std::uint32_t crc_of(std::string_view bytes) {
  return crc32_update(0, bytes.data(), bytes.size());
}

ExpectedChecksum expected_of(std::string_view bytes) {
  const std::uint32_t crc = crc_of(bytes);
  // What storage must be told: the CRC as a number and in the base64 text a checksum header
  // carries.
  return {crc, encode_crc32_base64(crc)};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Overwrites the file in place (same inode, same length unless `bytes` runs past its end).
void overwrite_at(const fs::path& p, std::uint64_t offset, const std::string& bytes) {
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  // Opened for reading and writing, which does not truncate, so only the bytes from offset onward
  // are replaced.
  out.seekp(static_cast<std::streamoff>(offset));
  out << bytes;
}

std::string error_texts(const CoreError& e) {
  // Joins the formatted error with its code, message and text, one per line, so a single find
  // covers every field a URL could appear in.
  std::string all = format_core_error(e);
  for (const std::string* part : {&e.code, &e.message, &e.text}) {
    all.append("\n");
    all.append(*part);
  }
  return all;
}

class StoragePutTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The transfer is created straight through the control route; its sender token authorizes
    // init_upload in signed_put.
    auto t = control("POST", "/transfers", json::object());
    transfer_id_ = t["id"].get<std::string>();
    sender_token_ = t["senderToken"].get<std::string>();
    api_ = client();
    context_ = context_for(api_);
  }

  void TearDown() override {
    // Releases any PUT still held by a hold fault before the service is torn down.
    release_held();
    ServiceTest::TearDown();
  }

  std::shared_ptr<progress::TransferContext> context_for(
      const std::shared_ptr<api::ApiClient>& api) {
    // A context bound to this client's limits, so permits are counted on the same gates the PUT
    // uses; metrics lines are collected under lines_mutex_.
    auto context =
        progress::new_transfer_context(std::make_shared<NullSink>(), "send", "upload", 0, 1);
    context->limits = api->limits;
    context->metrics = std::make_shared<progress::UploadMetrics>(
        true, progress::UploadMetrics::Hooks{{}, [this](std::string_view line) {
                                               const std::lock_guard lock(lines_mutex_);
                                               lines_.emplace_back(line);
                                             }});
    return context;
  }

  std::vector<std::string> lines() {
    const std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::vector<std::string> take_lines() {
    const std::lock_guard lock(lines_mutex_);
    return std::exchange(lines_, {});
  }

  std::uint64_t active_put_stages() const {
    const auto stages = context_->metrics->active_stages();
    const auto it = stages.find("put");
    return it == stages.end() ? 0 : it->second;
  }

  // Reads the fixture client's pool only; tests on a limited client check that client's gates
  // directly.
  std::size_t free_put_permits() const { return api_->limits->gates.part_puts.available(); }

  // A client whose uploads are held to `rate` bytes per second.
  std::shared_ptr<api::ApiClient> limited_client(std::uint64_t rate) {
    config::TransferSettings settings;
    // Only the upload limit differs from default settings; the client runs on the fixture runtime
    // and keeps its auth store in the temp directory.
    settings.uploadBandwidthLimitBps = rate;
    api::SessionState session;
    session.serverUrl = url();
    return std::make_shared<api::ApiClient>(
        limits::normalize_transfer_limits(settings),
        std::make_shared<net::HttpClient>(rt_.executor()),
        std::make_shared<const config::AuthStore>(dir_.path(), credential_service_, false),
        std::move(session));
  }

  // A source file with these bytes, as selected for upload.
  StoragePut source(const std::string& bytes, const std::string& name = "src.bin") {
    StoragePut put;
    put.path = dir_.path() / name;
    write_bytes(put.path, bytes);
    // Sets path, identity, length and the expected CRC from the bytes; URL, offset and headers
    // keep their defaults for the test to set.
    auto id = check_upload_source(SelectedFile{put.path, name, bytes.size()});
    EXPECT_TRUE(id) << id.error().text;
    put.identity = id.value_or(UploadFileIdentity{});
    put.length = bytes.size();
    put.expected = expected_of(bytes);
    return put;
  }

  // The service's single PUT of these bytes, with the URL and headers it signed.
  StoragePut signed_put(const std::string& bytes, const std::string& name = "src.bin") {
    StoragePut put = source(bytes, name);
    // Asks the service for a plan for this size and CRC, then takes the single PUT's signed URL
    // and required headers; the callers rely on the plan being a single PUT.
    auto raw = run(api::init_upload(api_, UploadRoute::desktop(sender_token_).upload_target(),
                                    transfer_id_, name, bytes.size(), new_uuid_v4(), std::nullopt,
                                    crc32_hex(crc_of(bytes))));
    EXPECT_TRUE(raw) << raw.error().text;
    auto plan = validate_upload_plan(std::move(*raw), bytes.size());
    EXPECT_TRUE(plan) << plan.error().text;
    const auto* single = std::get_if<SinglePut>(&plan->layout);
    EXPECT_TRUE(single != nullptr && single->uploadUrl);
    put.url = *single->uploadUrl;
    put.requiredHeaders = single->requiredHeaders;
    upload_id_ = plan->uploadId;
    return put;
  }

  // A storage URL with the given query, answered by an "accept" fault (no signature checked).
  std::string accepting_url(const std::string& query, const std::string& etag = "\"e1\"") {
    // Each call queues its own accept fault; the URL points at key k1 under kStoragePath, with the
    // query appended after '?'.
    queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "accept"}, {"etag", etag}});
    std::string u = url();
    u.append(kStoragePath);
    u.append("k1?");
    u.append(query);
    return u;
  }

  std::future<Result<StoragePutResult>> start(
      StoragePut put, StopFlag stop = {}, StoragePutLimits limits = {},
      std::shared_ptr<api::ApiClient> api = nullptr,
      std::shared_ptr<progress::TransferContext> ctx = nullptr) {
    // A null api or ctx falls back to the fixture's, so most tests pass neither.
    return boost::asio::co_spawn(
        rt_.executor(),
        put_upload_part(api ? api : api_, std::move(put), ctx ? ctx : context_, stop, limits),
        boost::asio::use_future);
  }

  // Waits for a started PUT (at most 20 s), then checks what every attempt must hold: progress
  // is back where it was after a failure and grew by the length after a success, and no text
  // carries the URL, its query or its signature.
  Result<StoragePutResult> finish(std::future<Result<StoragePutResult>> f, const StoragePut& put,
                                  std::uint64_t done_before,
                                  const std::shared_ptr<progress::TransferContext>& ctx) {
    // On timeout the failure is recorded and held requests released, so f.wait() can return
    // instead of hanging the run.
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the PUT did not end";
      release_held();
      f.wait();
    }
    auto r = f.get();
    // Read from the context's own gates, so a limited client's pool is the one checked.
    EXPECT_EQ(ctx->limits->gates.part_puts.available(), limits::kPartPutPermits);
    // An absent put entry counts as zero, just like a count of 0.
    EXPECT_TRUE(ctx->metrics->active_stages().empty() ||
                ctx->metrics->active_stages().at("put") == 0);
    // No metrics line may carry any X-Amz parameter, on success or on failure.
    for (const auto& line : lines()) {
      EXPECT_EQ(line.find("X-Amz"), std::string::npos) << line;
    }
    if (r) {
      EXPECT_EQ(ctx->done_bytes(), done_before + put.length);
    } else {
      EXPECT_EQ(ctx->done_bytes(), done_before);
      const std::string texts = error_texts(r.error());
      EXPECT_EQ(texts.find("X-Amz-Signature"), std::string::npos) << texts;
      // Both the whole URL and the query after '?' are searched, since an error could quote either
      // alone.
      if (!put.url.empty()) {
        EXPECT_EQ(texts.find(put.url), std::string::npos) << texts;
        if (const auto q = put.url.find('?'); q != std::string::npos) {
          EXPECT_EQ(texts.find(put.url.substr(q + 1)), std::string::npos) << texts;
        }
      }
    }
    return r;
  }

  Result<StoragePutResult> send(StoragePut put, StopFlag stop = {}, StoragePutLimits limits = {}) {
    // done_bytes is read before the start, so only this attempt's credit is compared.
    const std::uint64_t before = context_->done_bytes();
    auto f = start(put, std::move(stop), limits);
    return finish(std::move(f), put, before, context_);
  }

  json storage_puts() { return requests("PUT", "/storage/*"); }

  // Waits until the service has seen `count` storage PUTs (their heads).
  void await_puts(std::size_t count, const std::string& fault = "") {
    // Asks the service to block until count PUT heads have arrived, at most 10 s, counting only
    // those matched by the named fault when one is given.
    json query = {
        {"method", "PUT"}, {"path", "/storage/*"}, {"count", count}, {"timeoutMs", 10000}};
    if (!fault.empty()) {
      query["fault"] = fault;
    }
    EXPECT_TRUE(control("POST", "/wait", query)["ok"].get<bool>());
  }

  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::string transfer_id_;
  std::string sender_token_;
  std::string upload_id_;
  std::shared_ptr<api::ApiClient> api_;
  std::shared_ptr<progress::TransferContext> context_;
};

// The names of the checksum header among a logged request's headers, in any letter case.
std::size_t checksum_headers_in(const json& entry) {
  // A result of 2 would mean the header went out twice under different casing.
  std::size_t n = 0;
  for (const auto& name : entry["headerNames"]) {
    if (net::header_name_equals(name.get<std::string>(), kChecksumHeader)) {
      ++n;
    }
  }
  return n;
}

TEST(UploadPieceSize, IsATenthOfASecondOfTheLimitWithinOneByteAndFourMiB) {
  // A tenth of the per-second limit, at least 1 byte and at most 4 MiB, and 4 MiB without a limit:
  // 1000 B/s gives 100, 9 B/s would give under a byte and gets 1, 41,943,040 gives exactly 4 MiB
  // and 41,943,030 gives 4,194,303, one below it.
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t piece;
  } cases[] = {
      {1000, 100}, {100'000'000, 4 * kMiB}, {std::nullopt, 4 * kMiB},   {1, 1},
      {9, 1},      {41'943'040, 4 * kMiB},  {41'943'030, 4 * kMiB - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_piece_size(c.limit), c.piece) << c.limit.value_or(0);
  }
}

TEST_F(StoragePutTest, SendsTheRangeAndStorageKeepsIt) {
  for (const std::string binding : {"header", "query"}) {
    SCOPED_TRACE(binding);
    // The service's checksumBinding setting decides how the signed URL binds the checksum, and a
    // checksum header must go out only in header mode.
    control("POST", "/settings", {{"checksumBinding", binding}});
    const std::string bytes = varied_bytes(300'000);
    StoragePut put = signed_put(bytes, binding + ".bin");
    put.contentType = "application/x-test";
    auto r = send(put);
    ASSERT_TRUE(r) << error_texts(r.error());
    EXPECT_EQ(r->crc32, crc_of(bytes));
    EXPECT_EQ(r->etag.find('"'), std::string::npos) << r->etag;
    EXPECT_EQ(r->etag.size(), 32u) << r->etag;  // the store's MD5 of the bytes
    const auto upload = control("GET", "/uploads/" + upload_id_);
    // The upload stays "uploading" after the PUT: sending the bytes alone does not change its
    // status.
    EXPECT_EQ(upload["status"], "uploading") << upload.dump();
    const auto log = storage_puts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], 200);
    EXPECT_EQ(log[0]["headers"]["Content-Length"], std::to_string(bytes.size()));
    EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/x-test");
    EXPECT_EQ(checksum_headers_in(log[0]), binding == "header" ? 1u : 0u);
    // Cleared so the second binding's check sees only its own PUT.
    control("POST", "/log/clear");
  }
  EXPECT_TRUE(control("GET", "/violations")["violations"].empty());
}

TEST_F(StoragePutTest, SendsARangeOfTheFileFromItsOffset) {
  const std::string bytes = varied_bytes(3 * 100'000);
  StoragePut put = source(bytes);
  // Bytes 100,000 up to 250,000 of the 300,000: both the expected CRC and the stored body length
  // cover only that slice.
  put.offset = 100'000;
  put.length = 150'000;
  put.expected = expected_of(std::string_view(bytes).substr(100'000, 150'000));
  put.url = accepting_url("X-Amz-SignedHeaders=host");
  auto r = send(put);
  ASSERT_TRUE(r) << error_texts(r.error());
  EXPECT_EQ(r->crc32, put.expected->crc);
  EXPECT_EQ(storage_puts()[0]["bodyBytes"], 150'000);
}

TEST_F(StoragePutTest, SendsTheChecksumHeaderOnlyWhenTheSignatureBindsIt) {
  const std::string bytes = varied_bytes(1000);
  const std::string text = expected_of(bytes).text;
  const struct {
    const char* label;
    std::string query;
    std::map<std::string, std::string> required;
    std::size_t sent;
  } cases[] = {
      {"signed list names it",
       "X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32",
       {{"x-amz-checksum-crc32", text}, {"x-extra", "never sent"}},
       1},
      {"no signed list", "X-Amz-Date=1", {{"X-Amz-Checksum-Crc32", text}}, 1},
      {"signed list names only host",
       "X-Amz-SignedHeaders=host",
       {{"x-amz-checksum-crc32", text}},
       0},
      {"not among the required headers",
       "X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32",
       {{"x-extra", "never sent"}},
       0},
  };
  // A checksum header goes out only when the required headers carry it and the URL either has no
  // signed-header list or names the header in it; the name matches in any letter case, and x-extra
  // is dropped in every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    control("POST", "/log/clear");
    StoragePut put = source(bytes);
    put.url = accepting_url(c.query);
    put.requiredHeaders = c.required;
    auto r = send(put);
    ASSERT_TRUE(r) << error_texts(r.error());
    const auto log = storage_puts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(checksum_headers_in(log[0]), c.sent);
    if (c.sent == 1) {
      EXPECT_EQ(log[0]["headers"]["x-amz-checksum-crc32"], text);
    }
    EXPECT_FALSE(log[0]["headers"].contains("x-extra"));
  }
}

TEST_F(StoragePutTest, RefusesBeforeSendingAnything) {
  const std::string bytes = varied_bytes(1000);
  StoragePut changed = source(bytes);
  changed.url = accepting_url("X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32");
  changed.requiredHeaders = {{"x-amz-checksum-crc32", expected_of("other").text}};
  StoragePut bad_type = changed;
  bad_type.requiredHeaders = {};
  bad_type.contentType = "text/plain\r\nX-Injected: 1";
  StoragePut plain_http = changed;
  plain_http.url = "http://storage.example.com/b/k?X-Amz-Signature=abc";
  // Three inputs, each refused before any byte goes out: a required checksum that differs from the
  // file's CRC, a Content-Type carrying CR LF, and a plain-HTTP URL to another host.
  const struct {
    const char* label;
    const StoragePut& put;
    std::string text;
  } cases[] = {
      {"checksum changed", changed, "signed checksum header changed before PUT"},
      {"bad content type", bad_type, "invalid header value for Content-Type"},
      {"http outside this computer", plain_http,
       "storage URLs require HTTPS outside this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = send(c.put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other(c.text));
  }
  // No storage PUT at all, so every refusal came before the request.
  EXPECT_TRUE(storage_puts().empty());
}

TEST_F(StoragePutTest, ARedirectIsTheAnswer) {
  StoragePut put = signed_put(varied_bytes(1000));
  std::string elsewhere = url();
  elsewhere.append(kStoragePath);
  elsewhere.append("elsewhere");
  queue_fault({{"method", "PUT"},
               {"path", "/storage/*"},
               {"kind", "status"},
               {"status", 307},
               {"headers", {{"Location", elsewhere}}}});
  auto r = send(put);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreError::Kind::Api);
  EXPECT_EQ(r.error().status, 307);
  EXPECT_EQ(r.error().code, "PART_PUT_HTTP_307");
  // The 307 comes back as an Api error and is not followed: the Location also lies under the
  // storage route, yet only one request was logged.
  EXPECT_EQ(requests("*", "/storage/*").size(), 1u);
}

TEST_F(StoragePutTest, ErrorAnswersKeepTheStartOfTheirBodyWithoutTheUrl) {
  StoragePut put = signed_put(varied_bytes(1000));
  const std::string signature = net::find_query_param(put.url, "X-Amz-Signature").value_or("");
  ASSERT_FALSE(signature.empty());
  // A 403 body that quotes the signature and the whole URL.
  std::string leaking = "bad signature ";
  leaking.append(signature);
  leaking.append(" for ");
  leaking.append(put.url);
  // A URL that the 200-character cut would split: only its start would be left to find.
  std::string straddling(150, 'x');
  // The URL starts at character 152, so a 200-character cut would keep its first 49 characters.
  straddling.append(" ");
  straddling.append(put.url);
  const struct {
    const char* label;
    std::string body;
    std::size_t message_size;
  } cases[] = {
      {"long body", std::string(5000, 'E'), 200},
      {"body that names the URL", leaking, 0},
      {"URL across the cut", straddling, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    queue_fault({{"method", "PUT"},
                 {"path", "/storage/*"},
                 {"kind", "status"},
                 {"status", 403},
                 {"bodyText", c.body}});
    auto r = send(put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Api);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().code, "PART_PUT_HTTP_403");
    // The plain body keeps exactly its first 200 characters; for the others only the first six
    // characters are compared, and neither the signature's first 8 characters nor "://" may
    // remain.
    if (c.message_size != 0) {
      EXPECT_EQ(r.error().message, std::string(c.message_size, 'E'));
    } else {
      EXPECT_EQ(r.error().message.substr(0, 6), c.body.substr(0, 6)) << r.error().message;
      EXPECT_EQ(r.error().message.find(signature.substr(0, 8)), std::string::npos)
          << r.error().message;
      EXPECT_EQ(r.error().message.find("://"), std::string::npos) << r.error().message;
    }
  }
}

TEST_F(StoragePutTest, EtagLosesItsQuotesAndMustRemain) {
  // Surrounding quotes are stripped, doubled ones too; an ETag that is empty once unquoted, or a
  // lone quote, is refused.
  const struct {
    std::string etag;
    std::optional<std::string> returned;
  } cases[] = {
      {"\"abc\"", "abc"},     {"abc", "abc"},       {"\"\"abc\"\"", "abc"},
      {"\"\"", std::nullopt}, {"\"", std::nullopt},
  };
  const std::string bytes = varied_bytes(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag);
    StoragePut put = source(bytes);
    put.url = accepting_url("X-Amz-SignedHeaders=host", c.etag);
    auto r = send(put);
    if (c.returned) {
      ASSERT_TRUE(r) << error_texts(r.error());
      EXPECT_EQ(r->etag, *c.returned);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreError::other("storage did not return an ETag"));
    }
  }
}

TEST_F(StoragePutTest, AFileChangedDuringTheSendIsNeverTakenAsSent) {
  // At 100 kB/s the client reads 10 kB pieces one at a time, so the file changes mid-send.
  auto api = limited_client(100'000);
  auto ctx = context_for(api);
  const std::string bytes = varied_bytes(100'000);
  const struct {
    const char* label;
    bool truncate;
  } cases[] = {{"rewritten with the same length", false}, {"truncated", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    control("POST", "/log/clear");
    StoragePut put = source(bytes);
    put.url = accepting_url("X-Amz-SignedHeaders=host");
    const std::uint64_t before = ctx->done_bytes();
    // Started on the limited client with that client's own context and gates.
    auto f = start(put, {}, {}, api, ctx);
    await_puts(1);
    // The head has reached the service, and 200 ms more lets about 20 kB go out before the file
    // changes from byte 50,000 on.
    std::this_thread::sleep_for(200ms);
    if (c.truncate) {
      fs::resize_file(put.path, 50'000);
    } else {
      overwrite_at(put.path, 50'000, varied_bytes(50'000, 7));
    }
    auto r = finish(std::move(f), put, before, ctx);
    ASSERT_FALSE(r);
    // Truncation shows as an Io short read against the 100000 bytes promised; a same-length
    // rewrite is refused as a changed file.
    if (c.truncate) {
      EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
      EXPECT_TRUE(r.error().text.starts_with("short read: sent ")) << r.error().text;
      EXPECT_TRUE(r.error().text.ends_with(" of 100000 bytes")) << r.error().text;
    } else {
      EXPECT_EQ(r.error(), CoreError::other("file changed while an upload part was being sent"));
    }
  }
}

TEST_F(StoragePutTest, AFileThatGrewAfterThePlanIsNotSent) {
  StoragePut put = signed_put(varied_bytes(1000));
  // One byte longer than planned: the size check fails before any request and names the planned
  // and current sizes.
  write_bytes(put.path, varied_bytes(1001));
  auto r = send(put);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::other("upload source size changed from 1000 to 1001: src.bin"));
  EXPECT_TRUE(storage_puts().empty());
}

TEST_F(StoragePutTest, AFifoSourceFailsAtOnce) {
  StoragePut put = signed_put(varied_bytes(1000));
  fs::remove(put.path);
  // A FIFO at the planned path; the attempt must fail within 2 s and send nothing.
  ASSERT_EQ(::mkfifo(put.path.c_str(), 0600), 0);
  const auto started = Clock::now();
  auto r = send(put);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(storage_puts().empty());
}

TEST_F(StoragePutTest, AStoreThatTakesNothingTimesOutButASlowOneDoesNot) {
  StoragePutLimits limits;
  limits.idle = 2s;

  StoragePut held = signed_put(varied_bytes(1000), "held.bin");
  // A held PUT never answers, so with no progress it fails as a network error once the 2 s idle
  // limit passes, checked to land within 2 to 6 s.
  queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "hold"}});
  const auto started = Clock::now();
  auto r = send(held, {}, limits);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::network("upload made no progress before storage responded"));
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);

  // 3 s of a steady flow, longer than the idle limit; the transport keeps taking bytes all along
  // but for the few megabytes that the connection's buffers hold at the end.
  control("POST", "/settings", {{"singlePutMaxBytes", 12 * kMiB}, {"partSizeBytes", 12 * kMiB}});
  // 12 MiB at 4 MiB/s takes about 3 s; the raised settings keep the plan to a single PUT.
  StoragePut slow = signed_put(varied_bytes(12 * kMiB), "slow.bin");
  queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "slow"}, {"rateBps", 4 * kMiB}});
  const auto slow_start = Clock::now();
  auto s = send(slow, {}, limits);
  ASSERT_TRUE(s) << error_texts(s.error());
  // At least 2.5 s, beyond the idle limit, yet the PUT succeeded.
  EXPECT_GE(Clock::now() - slow_start, 2500ms);
  EXPECT_EQ(s->crc32, slow.expected->crc);
}

TEST_F(StoragePutTest, TheStopFlagEndsAHeldPutQuickly) {
  StoragePut put = signed_put(varied_bytes(1000));
  queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "hold"}});
  StopFlag stop;
  const std::uint64_t before = context_->done_bytes();
  auto f = start(put, stop);
  // The stop is set only once the service reports the held request, so it ends a PUT in flight;
  // 300 ms bounds how long that takes.
  await_puts(1, "hold");
  std::this_thread::sleep_for(100ms);
  const auto stopped = Clock::now();
  stop.set();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - stopped, 300ms);
  auto r = finish(std::move(f), put, before, context_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST_F(StoragePutTest, RecordsItsStageAndTheSourceReads) {
  const std::string bytes = varied_bytes(300'000);
  StoragePut put = source(bytes);
  put.url = accepting_url("X-Amz-SignedHeaders=host");
  // Drops lines from earlier steps, so only this PUT's start and end remain.
  take_lines();
  ASSERT_TRUE(send(put));
  // Every byte sent was also counted as read from the source.
  EXPECT_EQ(context_->metrics->source_read_bytes(), bytes.size());
  const auto lines = take_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("\"stage\":\"put\""), std::string::npos) << line;
  }
}

TEST_F(StoragePutTest, TakesBackExactlyWhatAFailedAttemptCredited) {
  // Earlier credit of 5000 that the failed attempt must leave as it was.
  progress::credit_done_bytes(*context_, 5000);
  const std::string bytes = varied_bytes(3 * kMiB);
  StoragePut put = signed_put(bytes);
  // Storage takes the whole body before it refuses it.
  queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "status"}, {"status", 503}});
  auto refused = send(put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PART_PUT_HTTP_503");
  // moved_bytes keeps what went over the wire while done_bytes returns to 5000: only the done
  // credit is taken back.
  EXPECT_EQ(context_->moved_bytes(), bytes.size()) << "credited while it was sent";
  EXPECT_EQ(context_->done_bytes(), 5000u);

  // The same put sent again succeeds and adds exactly its size to the 5000.
  ASSERT_TRUE(send(put));
  EXPECT_EQ(context_->done_bytes(), 5000u + bytes.size());
}

TEST_F(StoragePutTest, WaitsForAPermitOfThePartPutPool) {
  std::vector<limits::Permit> held;
  // Every permit of the pool is taken, so the PUT can only wait.
  for (std::size_t i = 0; i < limits::kPartPutPermits; ++i) {
    auto permit =
        run(limits::acquire_permit_unless_stopped(api_->limits->gates.part_puts, StopFlag()));
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  StoragePut put = signed_put(varied_bytes(1000));
  StopFlag stop;
  const std::uint64_t before = context_->done_bytes();
  auto f = start(put, stop);
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(storage_puts().empty());
  EXPECT_EQ(active_put_stages(), 0u) << "no stage before the permit";
  // The stop ends the wait; held.clear() gives the permits back before finish checks that the pool
  // is full.
  stop.set();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  held.clear();
  auto r = finish(std::move(f), put, before, context_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST_F(StoragePutTest, ACancelledCallerGetsEverythingBack) {
  StoragePut put = signed_put(varied_bytes(1000));
  queue_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"kind", "hold"}});
  const std::uint64_t before = context_->done_bytes();
  auto op = put_upload_part(api_, put, context_, StopFlag(), StoragePutLimits{});
  // The operation is raced against 500 ms with first_of, so the caller gives up while storage
  // holds the request after the body went out.
  auto outcome = run(async::first_of(std::move(op), 500ms));
  // Either first_of produced no value or the PUT's own result was an error.
  EXPECT_FALSE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(context_->moved_bytes(), 1000u) << "the body went out before the wait";
  // After the caller gives up, done credit is back where it was, the permit is free and no put
  // stage is open.
  EXPECT_EQ(context_->done_bytes(), before);
  EXPECT_EQ(free_put_permits(), limits::kPartPutPermits);
  EXPECT_EQ(active_put_stages(), 0u);
}

TEST_F(StoragePutTest, APieceReadAfterTheCallerGaveUpCountsNothing) {
  // At 1000 B/s every 100-byte piece waits about 100 ms for the bucket, so a piece is on its way
  // when the caller gives up, and it finishes after the attempt was settled.
  auto api = limited_client(1000);
  auto ctx = context_for(api);
  StoragePut put = source(varied_bytes(10'000));
  put.url = accepting_url("X-Amz-SignedHeaders=host");
  auto op = put_upload_part(api, put, ctx, StopFlag(), StoragePutLimits{});
  // At 350 ms some pieces have moved but none is done; the 300 ms sleep lets a piece in flight
  // finish, and done_bytes must still be 0 with the pool full.
  auto outcome = run(async::first_of(std::move(op), 350ms));
  EXPECT_FALSE(outcome.has_value() && outcome->has_value());
  EXPECT_GT(ctx->moved_bytes(), 0u);
  EXPECT_EQ(ctx->done_bytes(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ctx->done_bytes(), 0u);
  EXPECT_EQ(api->limits->gates.part_puts.available(), limits::kPartPutPermits);
}

}  // namespace
}  // namespace tovrel::upload
