#include "core/upload/storage_put.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/limits/upload_gates.hpp"
#include "core/net/exchange_deadlines.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_headers.hpp"
#include "core/net/storage_url.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/progress/upload_metrics.hpp"
#include "core/upload/presigned_checks.hpp"

namespace tovrel::upload {

namespace {

constexpr std::size_t kMaxPieceBytes = 4 * 1024 * 1024;
constexpr std::string_view kIdleText = "upload made no progress before storage responded";
constexpr std::string_view kErrorBodyIdleText = "storage error response body timed out";

// What one attempt has handed to the HTTP client, shared by the call and its body source.
struct AttemptTally {
  std::mutex mutex;  // held only to add a piece or to close the tally
  std::uint64_t sent_bytes = 0;
  std::uint32_t crc = 0;
  // Once set, a pull that is still running (its exchange already dropped) counts nothing.
  bool over = false;
  // Watched by the idle deadline; only grows.
  std::atomic<std::uint64_t> sent_chunks{0};
  // The file ended before the range did.
  std::atomic<bool> hit_eof{false};
};

// Gives back to progress what a failed attempt credited, on every way out (a cancelled coroutine
// included), and closes the tally so that no late piece is counted after that.
class TallySettlement {
 public:
  TallySettlement(std::shared_ptr<AttemptTally> tally,
                  std::shared_ptr<progress::TransferContext> context)
      : tally_(std::move(tally)), context_(std::move(context)) {}
  TallySettlement(const TallySettlement&) = delete;
  TallySettlement& operator=(const TallySettlement&) = delete;
  ~TallySettlement() {
    const std::lock_guard lock(tally_->mutex);
    tally_->over = true;
    if (!succeeded_) {
      progress::rewind_done_bytes(*context_, tally_->sent_bytes);
    }
  }
  void succeed() { succeeded_ = true; }

 private:
  std::shared_ptr<AttemptTally> tally_;
  std::shared_ptr<progress::TransferContext> context_;
  bool succeeded_ = false;
};

// The pieces of the PUTs, reused from one PUT to the next: a fresh 4 MiB piece per PUT cost a
// zero-fill and a page fault per 4 KiB, and freed ones stayed with the allocator's per-thread
// arenas anyway, so memory grew past what the PUTs in flight need. At most one piece per
// part-PUT permit is kept.
class PiecePool {
 public:
  static PiecePool& instance() {
    static PiecePool pool;
    return pool;
  }

  // A piece with room for a full-size read.
  std::string take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::string piece = std::move(free_.back());
        free_.pop_back();
        return piece;
      }
    }
    std::string piece;
    piece.reserve(kMaxPieceBytes);
    return piece;
  }

  void give_back(std::string piece) {
    if (piece.capacity() < kMaxPieceBytes) {
      return;  // a small piece under a bandwidth limit is not worth keeping
    }
    const std::lock_guard lock(mutex_);
    if (free_.size() < limits::kPartPutPermits) {
      free_.push_back(std::move(piece));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

struct PieceRead {
  std::size_t bytes = 0;
  int error = 0;
  progress::Clock::time_point finished;  // when the read calls ended
  std::uint32_t crc = 0;                 // the attempt's CRC-32 with these bytes added
};

// Fills `buffer` from `offset`, stopping early only at the end of the file.
PieceRead read_piece(int fd, std::uint64_t offset, std::string& buffer) {
  PieceRead out;
  while (out.bytes < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + out.bytes, buffer.size() - out.bytes,
                              static_cast<off_t>(offset + out.bytes));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      out.error = errno;
      return out;
    }
    if (n == 0) {
      return out;
    }
    out.bytes += static_cast<std::size_t>(n);
  }
  return out;
}

// The request body: the range read piece by piece only when the client asks for the next one, so
// an attempt holds one piece, always in the same buffer.
class UploadPartBody final : public net::BodySource {
 public:
  UploadPartBody(platform::UniqueFd file, std::uint64_t offset, std::uint64_t length,
                 std::shared_ptr<AttemptTally> tally,
                 std::shared_ptr<progress::TransferContext> context, StopFlag stop)
      : file_(std::move(file)),
        offset_(offset),
        length_(length),
        tally_(std::move(tally)),
        context_(std::move(context)),
        limiter_(context_->limits->upload),
        stop_(std::move(stop)) {
    piece_size_ = upload_piece_size(
        limiter_->limited() ? std::optional<std::uint64_t>(limiter_->rate_bps()) : std::nullopt);
  }

  ~UploadPartBody() override { PiecePool::instance().give_back(std::move(buffer_)); }
  UploadPartBody(const UploadPartBody&) = delete;
  UploadPartBody& operator=(const UploadPartBody&) = delete;

  void recycle(std::string spent) override { buffer_ = std::move(spent); }

  async::Task<Result<std::string>> next_chunk() override {
    if (stop_.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    const std::uint64_t left = length_ - position_;
    if (left == 0) {
      co_return std::string();
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, left));
    std::string piece = std::move(buffer_);
    if (piece.capacity() < size && size == kMaxPieceBytes) {
      piece = PiecePool::instance().take();
    }
    // Every byte is overwritten by the read (and cut back to what it gave), so no zero-fill.
    piece.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    const int fd = file_.get();
    const std::uint64_t at = offset_ + position_;
    const auto started = progress::Clock::now();
    // Only this body adds to the tally's CRC, one piece at a time, so it can go on from here.
    std::uint32_t crc = 0;
    {
      const std::lock_guard lock(tally_->mutex);
      crc = tally_->crc;
    }
    // Hashed on the thread that read it, while the piece is still in that core's caches: hashed
    // later elsewhere it came back from memory once more, besides the copy into the transport.
    auto job = [fd, at, crc, &piece]() -> Result<PieceRead> {
      PieceRead out = read_piece(fd, at, piece);
      if (out.error != 0) {
        return fail(core_error_from_errno(out.error));
      }
      out.finished = progress::Clock::now();
      out.crc = crc32_update(crc, piece.data(), out.bytes);
      return out;
    };
    auto read = co_await async::run_blocking_result(job);
    if (!read) {
      co_return fail(std::move(read.error()));
    }
    if (context_->metrics) {
      progress::record_source_read(*context_->metrics, read->finished - started, read->bytes);
    }
    piece.resize(read->bytes);
    if (read->bytes == 0) {
      // The client fails the request for a body shorter than its length; the call words it.
      tally_->hit_eof.store(true, std::memory_order_relaxed);
      co_return std::string();
    }
    auto paid = co_await limits::throttle_bandwidth(limiter_, stop_, read->bytes);
    if (!paid) {
      co_return fail(std::move(paid.error()));
    }
    {
      const std::lock_guard lock(tally_->mutex);
      if (tally_->over) {
        co_return fail(CoreError::cancelled());
      }
      tally_->crc = read->crc;
      tally_->sent_bytes += piece.size();
      tally_->sent_chunks.fetch_add(1, std::memory_order_relaxed);
      progress::add_transferred_bytes(*context_, piece.size());
    }
    position_ += piece.size();
    co_return std::move(piece);
  }

 private:
  platform::UniqueFd file_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::size_t piece_size_ = kMaxPieceBytes;
  std::string buffer_;
  std::shared_ptr<AttemptTally> tally_;
  std::shared_ptr<progress::TransferContext> context_;
  std::shared_ptr<limits::DirectionLimiter> limiter_;
  StopFlag stop_;
};

std::shared_ptr<net::BodySource> upload_part_body(
    platform::UniqueFd file, std::uint64_t offset, std::uint64_t length,
    std::shared_ptr<AttemptTally> tally, std::shared_ptr<progress::TransferContext> context,
    StopFlag stop) {
  return std::make_shared<UploadPartBody>(std::move(file), offset, length, std::move(tally),
                                          std::move(context), std::move(stop));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// "storage did not return an ETag" unless the header holds visible ASCII (or tabs) and something
// besides its quotes.
Result<std::string> etag_of(const net::HttpHeaders& headers) {
  const auto raw = headers.get("etag");
  std::string_view value = raw.value_or(std::string_view());
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      value = {};
      break;
    }
  }
  while (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
  }
  while (!value.empty() && value.back() == '"') {
    value.remove_suffix(1);
  }
  if (value.empty()) {
    return fail(CoreError::other("storage did not return an ETag"));
  }
  return std::string(value);
}

CoreError invalid_header_value(std::string_view name) {
  std::string text = "invalid header value for ";
  text.append(name);
  return CoreError::other(std::move(text));
}

VoidResult add_part_checksum_header(net::HttpRequest& request, const std::string& text) {
  if (!net::is_valid_header_value(text)) {
    return fail(invalid_header_value(kChecksumHeader));
  }
  request.headers.push_back({std::string(kChecksumHeader), text});
  return {};
}

CoreError short_read(std::uint64_t sent, std::uint64_t length) {
  std::string text = "short read: sent ";
  text.append(std::to_string(sent));
  text.append(" of ");
  text.append(std::to_string(length));
  text.append(" bytes");
  return core_error_from_io_text(std::move(text));
}

// The checksum header to send, if any: only one that the URL's signature expects.
Result<std::optional<std::string>> checksum_header_value(const StoragePut& put) {
  if (!put.expected) {
    return std::optional<std::string>();
  }
  const std::string* required = nullptr;
  for (const auto& [name, value] : put.requiredHeaders) {
    if (net::header_name_equals(name, kChecksumHeader)) {
      required = &value;
      break;
    }
  }
  if (required == nullptr) {
    return std::optional<std::string>();
  }
  if (*required != put.expected->text) {
    return fail(CoreError::other("signed checksum header changed before PUT"));
  }
  const auto signed_headers = parse_signed_headers(put.url);
  if (signed_headers && std::find(signed_headers->begin(), signed_headers->end(),
                                  kChecksumHeader) == signed_headers->end()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(put.expected->text);
}

}  // namespace

std::size_t upload_piece_size(std::optional<std::uint64_t> upload_limit_bps) {
  if (!upload_limit_bps) {
    return kMaxPieceBytes;
  }
  const std::uint64_t tenth = std::max<std::uint64_t>(*upload_limit_bps / 10, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(tenth, kMaxPieceBytes));
}

async::Task<Result<StoragePutResult>> put_upload_part(
    std::shared_ptr<api::ApiClient> api, StoragePut put,
    std::shared_ptr<progress::TransferContext> context, StopFlag stop, StoragePutLimits limits) {
  if (auto allowed = net::check_storage_url(put.url); !allowed) {
    co_return fail(std::move(allowed.error()));
  }
  // Held here so the pool outlives the wait and the permit.
  const std::shared_ptr<limits::TransferLimits> transfer_limits = context->limits;
  auto permit =
      co_await limits::acquire_permit_unless_stopped(transfer_limits->gates.part_puts, stop);
  if (!permit) {
    co_return fail(std::move(permit.error()));
  }
  // Released in reverse: the tally is settled before the stage ends and the permit goes back.
  progress::UploadStageGuard stage = progress::begin_upload_stage(*context, "put", put.length);
  auto tally = std::make_shared<AttemptTally>();
  TallySettlement settlement(tally, context);

  auto file = co_await open_upload_source_checked(put.path, put.identity);
  if (!file) {
    co_return fail(std::move(file.error()));
  }

  net::HttpRequest request;
  request.method = net::HttpMethod::Put;
  request.url = put.url;
  // A redirect would carry the body and its signed headers somewhere the signature never named.
  request.follow_redirects = false;
  request.bulk = true;
  if (put.contentType) {
    if (!net::is_valid_header_value(*put.contentType)) {
      co_return fail(invalid_header_value("Content-Type"));
    }
    request.headers.push_back({"Content-Type", *put.contentType});
  }
  auto checksum = checksum_header_value(put);
  if (!checksum) {
    co_return fail(std::move(checksum.error()));
  }
  if (*checksum) {
    if (auto added = add_part_checksum_header(request, **checksum); !added) {
      co_return fail(std::move(added.error()));
    }
  }
  request.body = net::StreamBody{
      upload_part_body(std::move(*file), put.offset, put.length, tally, context, stop), put.length};

  net::HttpExchange pending = api->httpClient->start(std::move(request));
  std::string idle_text(kIdleText);
  auto response = co_await net::await_response_with_deadline(
      std::move(pending), limits.idle, stop, std::move(idle_text), &tally->sent_chunks,
      /*body_bytes_count=*/true);
  if (!response) {
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    if (tally->hit_eof.load(std::memory_order_relaxed)) {
      const std::lock_guard lock(tally->mutex);
      co_return fail(short_read(tally->sent_bytes, put.length));
    }
    co_return fail(std::move(response.error()));
  }

  const std::uint16_t status = response->status();
  if (!is_success(status)) {
    std::string body_text(kErrorBodyIdleText);
    std::vector<std::string> secrets = net::storage_url_secrets(put.url);
    auto message = co_await net::read_body_prefix_with_deadline(
        std::move(*response), stop, std::move(body_text), limits.error_body_idle,
        std::move(secrets));
    if (!message) {
      co_return fail(std::move(message.error()));
    }
    std::string code = "PART_PUT_HTTP_";
    code.append(std::to_string(status));
    co_return fail(CoreError::api(status, std::move(code), std::move(*message)));
  }

  auto etag = etag_of(response->headers());
  if (!etag) {
    co_return fail(std::move(etag.error()));
  }
  StoragePutResult result;
  {
    const std::lock_guard lock(tally->mutex);
    if (tally->sent_bytes != put.length) {
      co_return fail(short_read(tally->sent_bytes, put.length));
    }
    result.crc32 = tally->crc;
  }
  if (put.expected && result.crc32 != put.expected->crc) {
    co_return fail(CoreError::other("file changed while an upload part was being sent"));
  }
  result.etag = std::move(*etag);
  settlement.succeed();
  co_return result;
}

}  // namespace tovrel::upload
