#include "core/download/range_request.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "core/async/retry.hpp"
#include "core/base/crc32.hpp"
#include "core/limits/direction_limiter.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/net/exchange_deadlines.hpp"
#include "core/net/http_client.hpp"
#include "core/net/http_request.hpp"
#include "core/net/storage_url.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::download {

namespace {

// Takes back from progress what an attempt credited, unless the attempt kept it; on every way
// out, a cancelled task included.
class AttemptCredit {
 public:
  AttemptCredit(std::shared_ptr<progress::TransferContext> context, const std::uint64_t& credited)
      : context_(std::move(context)), credited_(credited) {}
  AttemptCredit(const AttemptCredit&) = delete;
  AttemptCredit& operator=(const AttemptCredit&) = delete;
  ~AttemptCredit() {
    if (!kept_) {
      progress::rewind_done_bytes(*context_, credited_);
    }
  }
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<progress::TransferContext> context_;
  const std::uint64_t& credited_;
  bool kept_ = false;
};

// Detaches the sink on every way out; once detached, no call of it runs or starts.
struct SinkDetach {
  explicit SinkDetach(net::HttpExchange& ex) : exchange(ex) {}
  SinkDetach(const SinkDetach&) = delete;
  SinkDetach& operator=(const SinkDetach&) = delete;
  ~SinkDetach() { exchange.detach_sink(); }
  net::HttpExchange& exchange;
};

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadersTimeout = "download response headers timed out";
constexpr std::string_view kBodyTimeout = "download response body timed out";
constexpr std::string_view kErrorBodyTimeout = "download error response body timed out";
constexpr std::string_view kTooLong = "server sent more bytes than expected";
constexpr std::string_view kBadContentRange = "download response carried an invalid Content-Range";

bool is_visible_or_tab(char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// One unsigned decimal number at the front of `text`, with an optional leading "+", consumed.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') {
    ++i;
  }
  const std::size_t digits = i;
  std::uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
    ++i;
  }
  if (i == digits) {
    return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

// Gathered bytes of all range writers together stay within this; a writer that finds no room
// left writes each piece as it comes.
constexpr std::size_t kGatherBudget = 32 * 1024 * 1024;
constexpr std::size_t kGatherLimit = 1024 * 1024;
constexpr std::size_t kGatherFloor = 128 * 1024;
std::atomic<std::size_t> g_gather_reserved{0};

// Claims up to `wanted` bytes of the gather budget, at least the floor; 0 when none is left.
std::size_t reserve_gather(std::size_t wanted) {
  std::size_t reserved = g_gather_reserved.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t left = kGatherBudget - std::min(kGatherBudget, reserved);
    const std::size_t take = std::min(wanted, left);
    if (take < std::min(wanted, kGatherFloor)) {
      return 0;
    }
    if (g_gather_reserved.compare_exchange_weak(reserved, reserved + take,
                                                std::memory_order_relaxed)) {
      return take;
    }
  }
}

// Writes the body into the partial file where the transport hands it over: the length check,
// the CRC-32 and positional writes, nothing that waits. Pieces are gathered into writes of up to
// 1 MiB, as every write takes the file's inode lock, which all its ranges share. The last byte of
// the range flushes what is gathered before the transport reports the end, so a range that
// succeeds has written every byte; one that fails leaves its gathered bytes unwritten, which is
// safe because only finished ranges are ever recorded. Progress is credited by the task that
// awaits the body, from received().
class ChunkWriter final : public net::BodySink {
 public:
  ChunkWriter(int fd, std::uint64_t offset, std::uint64_t expected)
      : fd_(fd),
        offset_(offset),
        expected_(expected),
        capacity_(reserve_gather(
            static_cast<std::size_t>(std::min<std::uint64_t>(expected, kGatherLimit)))) {}
  ~ChunkWriter() override { g_gather_reserved.fetch_sub(capacity_, std::memory_order_relaxed); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  VoidResult take(std::string_view piece) override {
    const std::uint64_t got = received_.load(std::memory_order_relaxed);
    if (piece.size() > expected_ - got) {
      return fail(CoreError::other(std::string(kTooLong)));
    }
    crc_ = crc32_update(crc_, piece.data(), piece.size());
    const std::uint64_t now = got + piece.size();
    if (gathered_.size() + piece.size() > capacity_) {
      if (auto flushed = flush(); !flushed) {
        return flushed;
      }
    }
    if (gathered_.empty() && (piece.size() >= capacity_ || now == expected_)) {
      // Nothing to gather it with: straight from the transport's buffer.
      if (auto written = platform::write_all_at(fd_, piece, offset_ + got); !written) {
        return written;
      }
      written_ = now;
    } else {
      if (gathered_.capacity() < capacity_) {
        gathered_.reserve(capacity_);
      }
      gathered_.append(piece);
      if (now == expected_) {
        if (auto flushed = flush(); !flushed) {
          return flushed;
        }
      }
    }
    received_.store(now, std::memory_order_release);
    return {};
  }

  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  // Valid once the sink is detached.
  std::uint32_t crc() const { return crc_; }

 private:
  VoidResult flush() {
    if (gathered_.empty()) {
      return {};
    }
    if (auto written = platform::write_all_at(fd_, gathered_, offset_ + written_); !written) {
      return written;
    }
    written_ += gathered_.size();
    gathered_.clear();
    return {};
  }

  const int fd_;
  const std::uint64_t offset_;
  const std::uint64_t expected_;
  const std::size_t capacity_;  // 0: every piece is written as it comes
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t written_ = 0;  // bytes from offset_ on that are in the file
  std::string gathered_;
  std::uint32_t crc_ = 0;
};

CoreError truncated(std::uint64_t received, std::uint64_t expected) {
  std::string text = "truncated response: got ";
  text += std::to_string(received);
  text += " of ";
  text += std::to_string(expected);
  text += " bytes";
  return CoreError::network(std::move(text));
}

bool is_refused_url(const CoreError& e) {
  return e.kind == CoreError::Kind::Api && (e.status == 401 || e.status == 403 || e.status == 410);
}

// One range request: the run and file it serves, the chunk's bytes, and the URL that its next
// attempt asks.
struct RangeCall {
  DownloadRun& run;
  const FileFetch& file;
  RangeGeometry range;
  std::string nextUrl;
  // Set when the renewal after a refused URL failed: its error ends the request.
  bool renewalFailed = false;

  std::shared_ptr<limits::DirectionLimiter> bandwidth() const {
    const auto& caps = run.context->limits;
    if (caps == nullptr || !caps->download->limited()) {
      return nullptr;
    }
    return caps->download;
  }

  bool worth_another_attempt(const CoreError& e) const {
    return !renewalFailed && (is_refused_url(e) || is_transient_error(e));
  }

  // Attempt n. A refused URL is renewed here, before the back-off, so that the next attempt asks
  // the fresh one; there is none after the last attempt.
  async::Task<Result<RangeOutcome>> attempt(std::uint32_t n) {
    Result<RangeOutcome> outcome = co_await fetch_once(nextUrl);
    if (!outcome && n < kRangeAttempts && is_refused_url(outcome.error())) {
      auto renewed = co_await renew_download_manifest(run.downloadId, run.api, run.shared,
                                                      run.renewalLock, /*forced=*/false);
      if (!renewed) {
        renewalFailed = true;
        co_return fail(std::move(renewed.error()));
      }
      // Also when the renewal was skipped: another worker's renewal may have brought it.
      nextUrl = current_manifest_url(*run.shared, file.index);
    }
    co_return outcome;
  }

  async::Task<Result<RangeOutcome>> fetch_once(std::string url) {
    const StopFlag& stop = run.stop;
    const RangeTuning& tuning = run.tuning;
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    if (auto allowed = net::check_storage_url(url); !allowed) {
      co_return fail(std::move(allowed.error()));
    }
    net::HttpRequest request;
    request.method = net::HttpMethod::Get;
    request.url = url;
    std::string range_value = "bytes=";
    range_value += std::to_string(range.start);
    range_value += '-';
    range_value += std::to_string(range.last);
    request.headers.push_back({"Range", std::move(range_value)});
    request.follow_redirects = false;
    request.bulk = true;
    net::HttpExchange pending = run.api->httpClient->start(std::move(request));
    auto exchange = co_await net::await_response_with_deadline(
        std::move(pending), tuning.headers_idle, stop, std::string(kHeadersTimeout));
    if (!exchange) {
      co_return fail(std::move(exchange.error()));
    }
    const std::uint16_t status = exchange->status();
    if (status < 200 || status >= 300) {
      std::vector<std::string> secrets = net::storage_url_secrets(url);
      std::string timeout_text(kErrorBodyTimeout);
      auto excerpt = co_await net::read_body_prefix_with_deadline(
          std::move(*exchange), stop, std::move(timeout_text), tuning.error_body_idle,
          std::move(secrets));
      if (!excerpt) {
        co_return fail(std::move(excerpt.error()));
      }
      std::string code = "DOWNLOAD_HTTP_";
      code += std::to_string(status);
      co_return fail(CoreError::api(status, std::move(code), std::move(*excerpt)));
    }
    auto accepted = accept_range_answer(status, exchange->headers().get("Content-Range"), range,
                                        file.entry.sizeBytes, file.chunkCount);
    if (!accepted) {
      co_return fail(std::move(accepted.error()));
    }
    if (auto limiter = bandwidth()) {
      co_return co_await receive_paid(*exchange, *accepted, std::move(limiter));
    }
    co_return co_await receive_into_sink(*exchange, *accepted);
  }

  // Unlimited bandwidth: the transport hands every piece to the writer; this task only credits
  // progress at each tick and watches the stop flag and the idle limit.
  async::Task<Result<RangeOutcome>> receive_into_sink(net::HttpExchange& exchange,
                                                      AcceptedAnswer accepted) {
    progress::TransferContext& context = *run.context;
    auto writer = std::make_shared<ChunkWriter>(file.partial, range.start, accepted.expected);
    exchange.attach_sink(writer);
    std::uint64_t credited = 0;
    // Also when this task is cancelled: no piece may reach the partial's descriptor once the
    // caller may have closed it, and what was credited goes back.
    AttemptCredit credit(run.context, credited);
    const SinkDetach detach(exchange);
    std::uint64_t seen = 0;
    auto last_activity = Clock::now();
    VoidResult ended;
    for (;;) {
      if (auto done = co_await exchange.wait_body_taken_for(net::kDeadlineTick)) {
        ended = std::move(*done);
        break;
      }
      const std::uint64_t received = writer->received();
      if (received != credited) {
        progress::add_transferred_bytes(context, received - credited);
        credited = received;
      }
      if (run.stop.is_set()) {
        ended = fail(CoreError::cancelled());
        break;
      }
      const auto now = Clock::now();
      if (received != seen) {
        seen = received;
        last_activity = now;
      }
      if (now - last_activity >= run.tuning.body_idle) {
        ended = fail(CoreError::network(std::string(kBodyTimeout)));
        break;
      }
    }
    exchange.detach_sink();
    const std::uint64_t received = writer->received();
    if (ended && received != accepted.expected) {
      ended = fail(truncated(received, accepted.expected));
    }

    if (!ended) {
      co_return fail(std::move(ended.error()));
    }
    if (received != credited) {
      progress::add_transferred_bytes(context, received - credited);
      credited = received;
    }
    credit.keep();
    co_return RangeOutcome{accepted.wholeFile, writer->crc(), received};
  }

  // A bandwidth limit: a sink may not wait, so each piece is taken here, paid for, then written.
  async::Task<Result<RangeOutcome>> receive_paid(
      net::HttpExchange& exchange, AcceptedAnswer accepted,
      std::shared_ptr<limits::DirectionLimiter> limiter) {
    const StopFlag& stop = run.stop;
    std::uint64_t received = 0;
    AttemptCredit credit(run.context, received);
    std::uint32_t crc = 0;
    auto last_activity = Clock::now();
    VoidResult ended;
    for (;;) {
      auto chunk = co_await net::next_body_chunk_with_deadline(
          last_activity, run.tuning.body_idle, exchange, stop, std::string(kBodyTimeout));
      if (!chunk) {
        ended = fail(std::move(chunk.error()));
        break;
      }
      if (!*chunk) {
        break;
      }
      std::string piece = std::move(**chunk);
      if (piece.empty()) {
        continue;
      }
      if (piece.size() > accepted.expected - received) {
        ended = fail(CoreError::other(std::string(kTooLong)));
        break;
      }
      if (auto paid = co_await limits::throttle_bandwidth(limiter, stop, piece.size()); !paid) {
        ended = std::move(paid);
        break;
      }
      // Time spent waiting for bandwidth is not the server's silence.
      last_activity = Clock::now();
      if (auto written = platform::write_all_at(file.partial, piece, range.start + received);
          !written) {
        ended = std::move(written);
        break;
      }
      crc = crc32_update(crc, piece.data(), piece.size());
      received += piece.size();
      progress::add_transferred_bytes(*run.context, piece.size());
      exchange.recycle(std::move(piece));
    }
    if (ended && received != accepted.expected) {
      ended = fail(truncated(received, accepted.expected));
    }
    if (!ended) {
      co_return fail(std::move(ended.error()));
    }
    credit.keep();
    co_return RangeOutcome{accepted.wholeFile, crc, received};
  }
};

}  // namespace

Result<RangeGeometry> range_geometry(std::uint64_t chunkIndex, std::uint64_t chunkSize,
                                     std::uint64_t fileSize) {
  RangeGeometry g;
  if (__builtin_mul_overflow(chunkIndex, chunkSize, &g.start)) {
    return fail(CoreError::other("download range offset overflow"));
  }
  std::uint64_t reach = 0;
  if (__builtin_add_overflow(g.start, chunkSize, &reach)) {
    reach = std::numeric_limits<std::uint64_t>::max();
  }
  g.end = std::min(fileSize, reach);
  if (g.end == 0) {
    return fail(CoreError::other("download range is empty"));
  }
  g.last = g.end - 1;
  return g;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  for (const char c : value) {
    if (!is_visible_or_tab(c)) {
      return std::nullopt;
    }
  }
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_blank(value[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < value.size() && !is_blank(value[i])) {
      ++i;
    }
    if (i > start) {
      words.push_back(value.substr(start, i - start));
    }
  }
  if (words.size() != 2 || !equals_ignoring_case(words[0], "bytes")) {
    return std::nullopt;
  }
  std::string_view span = words[1];
  const auto first = take_number(span);
  if (!first || !take_char(span, '-')) {
    return std::nullopt;
  }
  const auto last = take_number(span);
  if (!last || !take_char(span, '/')) {
    return std::nullopt;
  }
  const auto total = take_number(span);
  if (!total || !span.empty()) {
    return std::nullopt;
  }
  return ContentRange{*first, *last, *total};
}

Result<AcceptedAnswer> accept_range_answer(std::uint16_t status,
                                           std::optional<std::string_view> contentRange,
                                           const RangeGeometry& range, std::uint64_t fileSize,
                                           std::uint64_t chunkCount) {
  if (status == 200) {
    if (chunkCount == 1) {
      return AcceptedAnswer{false, fileSize};
    }
    if (chunkCount >= 2 && range.start == 0) {
      return AcceptedAnswer{true, fileSize};
    }
    return fail(CoreError::other("server ignored Range request mid-file"));
  }
  if (status == 206) {
    const std::optional<ContentRange> parsed =
        contentRange ? parse_content_range(*contentRange) : std::nullopt;
    if (!parsed || *parsed != ContentRange{range.start, range.last, fileSize}) {
      return fail(CoreError::other(std::string(kBadContentRange)));
    }
    return AcceptedAnswer{false, range.last - range.start + 1};
  }
  std::string text = "unexpected download response status ";
  text += std::to_string(status);
  return fail(CoreError::other(std::move(text)));
}

async::Task<Result<RangeOutcome>> download_range(DownloadRun& run, const FileFetch& file,
                                                 std::uint64_t chunkIndex, std::string url) {
  auto range = range_geometry(chunkIndex, file.chunkSize, file.entry.sizeBytes);
  if (!range) {
    co_return fail(std::move(range.error()));
  }
  RangeCall call{.run = run, .file = file, .range = *range, .nextUrl = std::move(url)};
  async::RetryRule rule{.attempts = kRangeAttempts};
  rule.retryable = [&call](const CoreError& e) { return call.worth_another_attempt(e); };
  rule.sleep = run.tuning.sleep;
  std::function<async::Task<Result<RangeOutcome>>(std::uint32_t)> attempt =
      [&call](std::uint32_t n) { return call.attempt(n); };
  co_return co_await async::retry<RangeOutcome>(std::move(rule), std::move(attempt));
}

}  // namespace tovrel::download
