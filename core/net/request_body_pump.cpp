/*
 * Feeds a request body to curl's read callback, either from an in-memory string or from pieces a
 * BodySource produces off the curl thread. The exchange calls start_producing, runs produce, and
 * passes the result to take_piece, which stores it in send_current_. read copies from it and
 * pauses when it runs dry. A piece fully sent becomes spent_, for the source to reuse.
 */
#include "core/net/request_body_pump.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

namespace tovrel::net::detail {

namespace asio = boost::asio;

void RequestBodyPump::drop_body() {
  body_ = std::monostate{};
  send_current_.clear();
  // After this read returns 0 at once, since body_ holds neither a string nor a stream.
  spent_ = std::string();
}

std::size_t RequestBodyPump::read(char* data, std::size_t n) {
  if (failed_) {
    return CURL_READFUNC_ABORT;
  }
  if (const auto* mem = std::get_if<std::string>(&body_)) {
    // memory_offset_ never passes the size, so at the end count is 0 and curl sees the end of the
    // body.
    const std::size_t count = std::min(n, mem->size() - memory_offset_);
    std::memcpy(data, mem->data() + memory_offset_, count);
    memory_offset_ += count;
    return count;
  }
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (stream == nullptr) {
    return 0;
  }
  if (send_offset_ < send_current_.size()) {
    const std::size_t count = std::min(n, send_current_.size() - send_offset_);
    std::memcpy(data, send_current_.data() + send_offset_, count);
    send_offset_ += count;
    stream_consumed_ += count;
    // Once the whole piece has gone it is kept as spent_ and send_current_ empties, which lets
    // start_producing ask for the next piece.
    if (send_offset_ == send_current_.size()) {
      spent_ = std::exchange(send_current_, std::string());  // back to the source for reuse
      send_offset_ = 0;
    }
    return count;
  }
  // Nothing is at hand here. Either every byte of the declared length has gone, which ends the
  // body, or the next piece has not arrived and the transfer pauses until take_piece refills it.
  if (stream_consumed_ == stream->length) {
    return 0;
  }
  paused_ = true;
  return CURL_READFUNC_PAUSE;
}

int RequestBodyPump::seek(curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset != 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (std::holds_alternative<StreamBody>(body_)) {
    // A stream can only restart if nothing was sent yet, because its pieces are not kept.
    return stream_consumed_ == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  memory_offset_ = 0;
  return CURL_SEEKFUNC_OK;
}

std::shared_ptr<BodySource> RequestBodyPump::start_producing() {
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (stream == nullptr || producing_ || failed_ || !send_current_.empty() ||
      stream_handed_ >= stream->length) {
    return nullptr;
  }
  producing_ = true;
  return stream->source;
}

std::shared_ptr<BodySource> RequestBodyPump::finished_with_spent() {
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (stream == nullptr || producing_ || failed_ || spent_.empty() ||
      stream_consumed_ != stream->length) {
    return nullptr;
  }
  return stream->source;
}

void RequestBodyPump::give_back(const asio::any_io_executor& executor,
                                std::shared_ptr<BodySource> source, std::string spent) {
  asio::post(executor, [source = std::move(source), spent = std::move(spent)]() mutable {
    source->recycle(std::move(spent));
  });
}

void RequestBodyPump::produce(const asio::any_io_executor& executor,
                              std::shared_ptr<BodySource> source, std::string spent,
                              std::function<void(Result<std::string>)> done) {
  asio::co_spawn(
      executor,
      [](std::shared_ptr<BodySource> source, std::string spent,
         std::function<void(Result<std::string>)> done) -> async::Task<void> {
        Result<std::string> piece = tovrel::fail(CoreError::other("request body source failed"));
        try {
          // An empty string still has capacity (its inline buffer): only a real piece goes back.
          if (!spent.empty()) {
            source->recycle(std::move(spent));
          }
          piece = co_await source->next_chunk();
        } catch (const std::exception& e) {
          piece = tovrel::fail(CoreError::other(e.what()));
        } catch (...) {
          piece = tovrel::fail(CoreError::other("request body source failed"));
        }
        // done runs exactly once, with the piece or with an error.
        done(std::move(piece));
      }(std::move(source), std::move(spent), std::move(done)),
      asio::detached);
}

std::optional<std::string> RequestBodyPump::take_piece(Result<std::string> piece) {
  producing_ = false;
  const auto* stream = std::get_if<StreamBody>(&body_);
  if (stream == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> problem;
  if (!piece) {
    problem = "request body failed: " + format_core_error(piece.error());
  } else if (piece->empty()) {
    // An empty piece marks the source's end. It is accepted only when exactly the declared length
    // came, so 600 of 1000 bytes fails.
    if (stream_handed_ < stream->length) {
      problem = "request body ended after " + std::to_string(stream_handed_) + " of " +
                std::to_string(stream->length) + " bytes";
    }
  } else if (piece->size() > stream->length - stream_handed_) {
    problem = "request body is longer than its Content-Length of " +
              std::to_string(stream->length) + " bytes";
  } else {
    stream_handed_ += piece->size();
    send_current_ = std::move(*piece);
    send_offset_ = 0;
  }
  if (problem) {
    failed_ = true;  // the read callback aborts the transfer
  }
  return problem;
}

}  // namespace tovrel::net::detail
