#pragma once
// Idle deadlines of the storage exchanges. The HTTP client has no timeout of its own, so each
// wait here ticks every 100 ms: a set stop flag ends it with Cancelled, and an idle limit reached
// since the last sign of progress ends it with Network carrying the caller's timeout text. A
// transfer that keeps moving never times out, however slow.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/net/http_exchange.hpp"

namespace tovrel::net {

using DeadlineClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kDeadlineTick{100};
inline constexpr std::chrono::seconds kErrorBodyIdleLimit{90};
inline constexpr std::size_t kErrorBodyPrefixBytes = 1024;
inline constexpr std::size_t kErrorBodyPrefixChars = 200;

// Waits for the response head of an exchange already handed to the client. With a progress
// counter (which the request body's source advances), the idle time restarts at each tick at
// which the counter moved; with `body_bytes_count`, also at each tick at which the transport took
// more request-body bytes (a large body piece on a slow link takes long to go out whole). On
// Cancelled and on the timeout the exchange is dropped (aborted). A response ready before the
// first tick is returned without any check.
async::Task<Result<HttpExchange>> await_response_with_deadline(
    HttpExchange pending, DeadlineClock::duration idle_limit, StopFlag stop,
    std::string timeout_text, const std::atomic<std::uint64_t>* progress = nullptr,
    bool body_bytes_count = false);

// The next piece of the body, or its end. The idle time counts from last_progress, which the
// caller moves when the body starts and after every piece; an instant in the future counts as
// no time passed.
async::Task<BodyChunk> next_body_chunk_with_deadline(DeadlineClock::time_point last_progress,
                                                     DeadlineClock::duration idle_limit,
                                                     HttpExchange& body, StopFlag stop,
                                                     std::string timeout_text);

// Hands the rest of the body to `sink` and waits until it has taken all of it. The idle time
// counts from the call and restarts at each tick at which the sink has taken more bytes. Ends
// with the sink's or the transfer's error, Cancelled, or Network with the timeout text; in
// every case the sink is detached first, so no call of it runs once this returns.
async::Task<VoidResult> receive_body_with_deadline(HttpExchange& body,
                                                   std::shared_ptr<BodySink> sink,
                                                   DeadlineClock::duration idle_limit,
                                                   StopFlag stop, std::string timeout_text);

// The start of an error answer's body as text: at most its first 1024 bytes, decoded as UTF-8
// with U+FFFD for invalid sequences, cut to 200 characters. Each piece is awaited under an idle
// limit of 90 s (a parameter only so tests can shorten it). The rest of the body is not read.
async::Task<Result<std::string>> read_body_prefix_with_deadline(
    HttpExchange response, StopFlag stop, std::string timeout_text,
    DeadlineClock::duration idle_limit = kErrorBodyIdleLimit);

}  // namespace tovrel::net
