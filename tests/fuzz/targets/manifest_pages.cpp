// The paged manifest listing: the input is the sequence of page replies, separated by NUL bytes
// (which no JSON text holds); a listing that asks for more pages than there are gets an error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/manifest.hpp"
#include "core/async/runtime.hpp"
#include "core/json/decode.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace tovrel;

struct Pages {
  std::vector<std::string_view> replies;
  std::size_t next = 0;
};

async::Task<Result<nlohmann::json>> serve_page(std::shared_ptr<Pages> pages) {
  if (pages->next >= pages->replies.size()) {
    co_return fail(CoreError::api(404, "NOT_FOUND", "no such page"));
  }
  co_return json::parse_value(pages->replies[pages->next++]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static async::Runtime runtime{1};
  auto pages = std::make_shared<Pages>();
  std::string_view rest = fuzz::as_text(data, size);
  for (;;) {
    const auto cut = rest.find('\0');
    pages->replies.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  api::ManifestPageFetch fetch = [pages](std::string) { return serve_page(pages); };
  (void)runtime.block_on(
      api::fetch_manifest_pages_with(std::move(fetch), "dl_fuzz", api::ManifestKind::Manifest));
  return 0;
}
