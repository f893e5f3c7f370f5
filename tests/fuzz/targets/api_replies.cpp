// Every decoder of the service's replies. The first byte of the input picks the decoder (modulo
// their number), the rest is the reply body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/api/auth_calls.hpp"
#include "core/api/downloads.hpp"
#include "core/api/incoming.hpp"
#include "core/api/manifest.hpp"
#include "core/api/request_pipeline.hpp"
#include "core/api/transfers.hpp"
#include "core/api/upload_calls.hpp"
#include "core/api/upload_plan_records.hpp"
#include "core/api/watch_sessions.hpp"
#include "core/json/decode.hpp"
#include "core/json/string_member.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::api;

template <class T>
void reply(std::string_view body) {
  // Both excerpt forms: the shown one cuts the body into the error text.
  (void)decode_api_reply<T>("/api/desktop/v1/fuzz", body, Excerpt::Shown);
  (void)decode_api_reply<T>("/api/u/secret-token/fuzz", body, Excerpt::Hidden);
}

void incoming_page(std::string_view body) {
  auto page = decode_api_reply<IncomingPage>("/api/desktop/v1/incoming", body);
  if (page) {
    // What `incoming list --json` prints of a decoded page.
    (void)write_incoming_page(*page);
  }
}

void account(std::string_view body) {
  // The account reply is read as a tree: the identity may sit under "user" or at the top.
  auto root = decode_api_reply<nlohmann::json>("/api/desktop/v1/account", body);
  if (!root) {
    return;
  }
  const nlohmann::json& user =
      root->is_object() && root->contains("user") ? (*root)["user"] : *root;
  (void)json::string_member(user, "plan");
  (void)json::string_member(*root, "plan");
  (void)json::string_member(user, "email");
  (void)json::string_member(user, "id");
  (void)read_account_storage(user);
}

void error_reply(std::string_view body) {
  if (body.size() < 2) {
    return;
  }
  const auto status = static_cast<std::uint16_t>(static_cast<unsigned char>(body[0]) * 4 +
                                                 static_cast<unsigned char>(body[1]) % 4);
  (void)parse_api_error(status, body.substr(2));
}

void retry_after(std::string_view body) {
  // A fixed clock keeps a replay repeatable. Up to the first line feed: the header, if any.
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
  const auto cut = body.find('\n');
  if (cut == std::string_view::npos) {
    (void)parse_retry_after(std::nullopt, body, now);
    return;
  }
  (void)parse_retry_after(body.substr(0, cut), body.substr(cut + 1), now);
}

using Decoder = void (*)(std::string_view);

constexpr Decoder kDecoders[] = {
    reply<AuthTokensResp>,
    reply<LinkNewResp>,
    reply<LinkResolveResp>,
    reply<DownloadCreateResp>,
    reply<LiveFile>,
    reply<LivePackage>,
    incoming_page,
    reply<ManifestFile>,
    reply<Manifest>,
    reply<CreateTransferResp>,
    reply<RegisterFileResp>,
    reply<SignedPartUrl>,
    reply<SignPartsResp>,
    reply<FinalizeResp>,
    reply<PartEtag>,
    reply<DirectUploadRaw>,
    reply<UploadInitRaw>,
    [](std::string_view body) { (void)read_upload_init_response(body); },
    reply<WatchSession>,
    reply<nlohmann::json>,
    account,
    error_reply,
    retry_after,
    [](std::string_view body) { (void)transfer_code_from_link(body); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::take_selector(fuzz::as_text(data, size));
  if (!input) {
    return 0;
  }
  kDecoders[input->first % std::size(kDecoders)](input->second);
  return 0;
}
