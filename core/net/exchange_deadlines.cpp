/*
 * Waits on an HTTP exchange's response head, its body chunks, or a sink-fed body under an idle
 * limit rather than a total one. Each loop waits one kDeadlineTick and returns as soon as the
 * exchange answers, then checks the stop flag. It fails with a network error carrying timeout_text
 * once progress has stood still for idle_limit. read_body_prefix_with_deadline builds on the chunk
 * reader to keep a capped, character-trimmed prefix of a body.
 */
#include "core/net/exchange_deadlines.hpp"

#include "core/base/unicode.hpp"

namespace tovrel::net {

namespace {

// The first max_chars scalar values of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only a byte not of the form 10xxxxxx starts a scalar value, so the cut falls before a lead
    // byte and never splits a value. Example: "aé" with max_chars 1 counts 'a', then at é's lead
    // byte chars equals 1 and the text is cut to "a".
    if ((c & 0xC0) != 0x80) {
      if (chars == max_chars) {
        text.resize(i);
        break;
      }
      ++chars;
    }
  }
  return text;
}

}  // namespace

async::Task<Result<HttpExchange>> await_response_with_deadline(
    HttpExchange pending, DeadlineClock::duration idle_limit, StopFlag stop,
    std::string timeout_text, const std::atomic<std::uint64_t>* progress, bool body_bytes_count) {
  // Both counters only grow, so their sum moves exactly when either does.
  const auto progress_now = [&pending, progress, body_bytes_count] {
    std::uint64_t value = progress != nullptr ? progress->load(std::memory_order_relaxed) : 0;
    if (body_bytes_count) {
      value += pending.request_body_bytes_sent();
    }
    return value;
  };
  auto idle_start = DeadlineClock::now();
  std::uint64_t last_seen = progress_now();
  // The idle clock restarts whenever the progress sum changes between ticks, so an upload that
  // keeps sending never times out however long the head takes.
  for (;;) {
    if (auto head = co_await pending.wait_response_for(kDeadlineTick)) {
      // A failed head result ends the wait with its error; otherwise the exchange is handed back
      // with its head ready.
      if (!*head) {
        co_return fail(std::move(head->error()));
      }
      co_return std::move(pending);
    }
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    const auto now = DeadlineClock::now();
    if (const auto value = progress_now(); value != last_seen) {
      last_seen = value;
      idle_start = now;
    }
    if (now - idle_start >= idle_limit) {
      co_return fail(CoreError::network(timeout_text));
    }
  }
}

async::Task<BodyChunk> next_body_chunk_with_deadline(DeadlineClock::time_point last_progress,
                                                     DeadlineClock::duration idle_limit,
                                                     HttpExchange& body, StopFlag stop,
                                                     std::string timeout_text) {
  for (;;) {
    if (auto chunk = co_await body.next_chunk_for(kDeadlineTick)) {
      co_return std::move(*chunk);
    }
    if (stop.is_set()) {
      co_return fail(CoreError::cancelled());
    }
    const auto now = DeadlineClock::now();
    // A last_progress later than now counts as zero idle time.
    const auto idle = now > last_progress ? now - last_progress : DeadlineClock::duration::zero();
    if (idle >= idle_limit) {
      co_return fail(CoreError::network(timeout_text));
    }
  }
}

async::Task<VoidResult> receive_body_with_deadline(HttpExchange& body,
                                                   std::shared_ptr<BodySink> sink,
                                                   DeadlineClock::duration idle_limit,
                                                   StopFlag stop, std::string timeout_text) {
  // The sink is detached on each of the three exits: done, cancelled and timed out.
  body.attach_sink(std::move(sink));
  auto idle_start = DeadlineClock::now();
  std::uint64_t last_seen = body.body_bytes_taken();
  for (;;) {
    if (auto done = co_await body.wait_body_taken_for(kDeadlineTick)) {
      body.detach_sink();
      co_return std::move(*done);
    }
    if (stop.is_set()) {
      body.detach_sink();
      co_return fail(CoreError::cancelled());
    }
    const auto now = DeadlineClock::now();
    if (const auto taken = body.body_bytes_taken(); taken != last_seen) {
      last_seen = taken;
      idle_start = now;
    }
    if (now - idle_start >= idle_limit) {
      body.detach_sink();
      co_return fail(CoreError::network(timeout_text));
    }
  }
}

async::Task<Result<std::string>> read_body_prefix_with_deadline(
    HttpExchange response, StopFlag stop, std::string timeout_text,
    DeadlineClock::duration idle_limit) {
  std::string prefix;
  prefix.reserve(kErrorBodyPrefixBytes);
  auto last_progress = DeadlineClock::now();
  while (prefix.size() < kErrorBodyPrefixBytes) {
    auto chunk = co_await next_body_chunk_with_deadline(last_progress, idle_limit, response, stop,
                                                        timeout_text);
    if (!chunk) {
      co_return fail(std::move(chunk.error()));
    }
    // A successful but empty chunk marks the end of the body, which leaves the prefix with
    // whatever arrived.
    if (!*chunk) {
      break;
    }
    // Each chunk restarts the idle limit, so idle_limit bounds the gap between chunks, not the
    // whole read.
    last_progress = DeadlineClock::now();
    const auto& bytes = **chunk;
    // Takes no more than the room left: with 100 bytes of room, a 300-byte chunk adds 100 and the
    // loop ends.
    prefix.append(bytes, 0, std::min(bytes.size(), kErrorBodyPrefixBytes - prefix.size()));
  }
  // utf8_lossy runs first because first_chars expects valid UTF-8, and the byte cap can end inside
  // a multi-byte sequence.
  co_return first_chars(utf8_lossy(prefix), kErrorBodyPrefixChars);
}

}  // namespace tovrel::net
