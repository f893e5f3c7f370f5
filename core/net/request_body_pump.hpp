#pragma once
// Internal to the HTTP client: the request body on its way to curl's read callback, from memory
// or piece by piece from a BodySource. The next piece is asked for once the current one has been
// handed to curl: one piece per exchange in memory (reading ahead gained nothing measurable and
// doubled that).

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/base/error.hpp"
#include "core/net/http_request.hpp"

namespace tovrel::net::detail {

class RequestBodyPump {
 public:
  explicit RequestBodyPump(RequestBody body) : body_(std::move(body)) {}

  const RequestBody& body() const { return body_; }
  bool streamed() const { return std::holds_alternative<StreamBody>(body_); }

  // A new hop sends a body from memory from its start again.
  void rewind() { memory_offset_ = 0; }
  // A redirect that goes on without the body.
  void drop_body();
  // The exchange ended: the piece at hand goes.
  void drop_piece() { send_current_.clear(); }

  // Curl's read callback: the bytes copied, 0 at the end of the body, CURL_READFUNC_PAUSE
  // until the next piece is there, CURL_READFUNC_ABORT once the body cannot be sent.
  std::size_t read(char* data, std::size_t n);
  // Curl's seek callback: it rewinds when it must send the request again on a fresh connection.
  int seek(curl_off_t offset, int origin);

  // The source to ask for the next piece now, or none: not streamed, a piece at hand or on its
  // way, the whole length produced, or the body failed.
  std::shared_ptr<BodySource> start_producing();
  // Asks `source` for its next piece on `executor` and gives the result (exceptions become
  // errors) to `done` there. The call keeps `source` and `done` alive until it ends.
  // `spent`, when it is a piece (not empty), goes back to the source (BodySource::recycle) first.
  static void produce(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<BodySource> source, std::string spent,
                      std::function<void(Result<std::string>)> done);
  // The last piece that went to curl whole, for the source to reuse; empty when none.
  std::string take_spent() { return std::exchange(spent_, std::string()); }
  // Once the whole body has gone to curl: its source, to which the last piece still goes back
  // (see give_back); none before that or when there is nothing left to give.
  std::shared_ptr<BodySource> finished_with_spent();
  // Hands `spent` back to `source` on `executor`; no next_chunk() call runs then, the body being
  // complete.
  static void give_back(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<BodySource> source, std::string spent);
  // The piece start_producing() asked for. Returns why the body cannot be sent (from then on
  // read() aborts), or nullopt.
  std::optional<std::string> take_piece(Result<std::string> piece);

  // Whether read() paused the transfer for want of a piece.
  bool paused() const { return paused_; }
  // Clears the pause; true when there was one.
  bool take_pause() { return std::exchange(paused_, false); }

 private:
  RequestBody body_;
  std::size_t memory_offset_ = 0;
  std::string send_current_;
  std::string spent_;
  std::size_t send_offset_ = 0;
  std::uint64_t stream_handed_ = 0;    // bytes the source produced
  std::uint64_t stream_consumed_ = 0;  // bytes given to curl
  bool producing_ = false;
  bool paused_ = false;
  bool failed_ = false;
};

}  // namespace tovrel::net::detail
