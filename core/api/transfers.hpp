#pragma once
// The signed-in account's own transfers and upload links.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "core/api/api_client.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace tovrel::api {

// Reply of the transfer creation.
struct CreateTransferResp {
  std::string transferId;
  std::string senderToken;  // bearer token of every later call of this transfer
  std::string slug;         // the share link's code

  bool operator==(const CreateTransferResp&) const = default;
};

constexpr auto json_record(std::type_identity<CreateTransferResp>) {
  using R = CreateTransferResp;
  return json::record<R>("CreateTransferResp")
      .redacting()
      .field("transferId", &R::transferId)
      .field("senderToken", &R::senderToken)
      .field("slug", &R::slug);
}

// How a wait between two attempts is taken; the program sleeps, tests record the waits.
using RetrySleep = std::function<async::Task<void>(async::Clock::duration)>;

// Opens the transfer of a push. The same creationRequestId is sent on every attempt; transient
// errors are retried with the back-off (at most 5 requests), the token taken anew each time.
async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId);
async::Task<Result<CreateTransferResp>> create_transfer(std::shared_ptr<ApiClient> api,
                                                        std::string creationRequestId,
                                                        RetrySleep sleep);

// The account's transfers, as the service sends them.
async::Task<Result<nlohmann::json>> list_transfers(std::shared_ptr<ApiClient> api);

// Deletes one transfer; the id must pass check_resource_id, else nothing is sent.
async::Task<VoidResult> delete_transfer(std::shared_ptr<ApiClient> api, std::string id);

// GET the upload links without a body, POST (create one) with it.
async::Task<Result<nlohmann::json>> request_upload_links(std::shared_ptr<ApiClient> api,
                                                         std::optional<nlohmann::json> body);

// No body without a title; else {"password": password or null, "title": title}.
std::optional<nlohmann::json> build_title_password_body(std::optional<std::string> title,
                                                        std::optional<std::string> password);

}  // namespace tovrel::api
