/*
 * Fetches the manifest of a download page by page and joins the pages into one Manifest.
 * fetch_manifest and renew_manifest pick the kind, and fetch_manifest_pages binds fetch_page_once
 * to the client. fetch_manifest_pages_with then walks the cursors, builds each path with
 * manifest_page_path and retries pages answered 429. The fetch is passed in as a function, so the
 * paging loop runs with any page source.
 */
#include "core/api/manifest.hpp"

#include <iterator>
#include <unordered_set>
#include <utility>

#include "core/api/authorized_request.hpp"
#include "core/api/resource_id.hpp"
#include "core/async/time.hpp"
#include "core/json/decode.hpp"

namespace tovrel::api {

namespace {

constexpr std::uint16_t kTooManyRequests = 429;

std::string_view kind_word(ManifestKind kind) {
  return kind == ManifestKind::Renew ? "renew" : "manifest";
}

// One attempt at one page. Every attempt asks for the token again; signed out, or when the
// refresh fails, the page goes without one.
async::Task<Result<nlohmann::json>> fetch_page_once(std::shared_ptr<ApiClient> api,
                                                    ManifestKind kind, std::string path) {
  std::optional<nlohmann::json> body;
  Method method = Method::Get;
  // A renewal is a POST with an empty object body; a plain manifest page is a GET with no body.
  if (kind == ManifestKind::Renew) {
    method = Method::Post;
    body = nlohmann::json::object();
  }
  // Pages carry presigned URLs, so a reply that is not JSON is never quoted in the error.
  co_return co_await send_authorized<nlohmann::json>(std::move(api), method, std::move(path),
                                                     std::move(body), Excerpt::Hidden,
                                                     TokenUse::IfSignedIn);
}

bool is_rate_limited(const CoreError& e) {
  return e.kind == CoreError::Kind::Api && e.status == kTooManyRequests;
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and "*-._" pass unchanged, a space becomes "+", and every other byte becomes
    // %XX with uppercase hex.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Worked example: "/" (0x2F) becomes "%2F", so "a b/c" becomes "a+b%2Fc", and a multi-byte
      // UTF-8 character is escaped one byte at a time.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<std::string> manifest_page_path(std::string_view download_id, ManifestKind kind,
                                       const std::optional<std::string>& cursor) {
  auto id = encode_path_segment(download_id);
  if (!id) {
    return fail(std::move(id.error()));
  }
  // Worked example: an id "d1" that encodes unchanged, Renew and cursor "x y" give
  // "/api/desktop/v1/downloads/d1/renew?paged=1&cursor=x+y".
  std::string path =
      "/api/desktop/v1/downloads/" + *id + "/" + std::string(kind_word(kind)) + "?paged=1";
  if (cursor) {
    path += "&cursor=" + form_urlencode(*cursor);
  }
  return path;
}

async::Task<Result<Manifest>> fetch_manifest_pages_with(ManifestPageFetch fetch,
                                                        std::string download_id, ManifestKind kind,
                                                        ManifestPaging paging) {
  std::optional<std::string> cursor;
  std::optional<Manifest> joined;
  std::unordered_set<std::string> seen_cursors;
  for (std::size_t pages = 1;; ++pages) {
    auto path = manifest_page_path(download_id, kind, cursor);
    if (!path) {
      co_return fail(std::move(path.error()));
    }

    auto reply = co_await fetch(*path);
    // Only 429 answers are retried: with rateLimitWaitsPerPage 3 a page gets at most 4 attempts,
    // with a rateLimitWait sleep before each retry. Any other error ends the loop at once.
    for (unsigned waits = 0;
         !reply && is_rate_limited(reply.error()) && waits < paging.rateLimitWaitsPerPage;
         ++waits) {
      co_await async::sleep(paging.rateLimitWait);
      reply = co_await fetch(*path);
    }
    if (!reply) {
      co_return fail(std::move(reply.error()));
    }

    // A page may come wrapped as {"manifest": …} or bare; both decode the same way.
    const nlohmann::json* page = &*reply;
    if (page->is_object()) {
      if (auto it = page->find("manifest"); it != page->end()) {
        page = &*it;
      }
    }
    auto read = json::decode_value<Manifest>(*page);
    if (!read) {
      co_return fail(CoreError::other("unexpected manifest response: " + read.error().text));
    }

    cursor = std::move(read->nextCursor);
    // The cursor is taken out of the page, so the joined manifest never carries a nextCursor.
    read->nextCursor.reset();
    if (!joined) {
      // The first page supplies every field other than files, and later pages add only their
      // files.
      joined = std::move(*read);
    } else {
      // Only the files of later pages count.
      joined->files.insert(joined->files.end(), std::make_move_iterator(read->files.begin()),
                           std::make_move_iterator(read->files.end()));
    }

    if (!cursor) {
      co_return std::move(*joined);
    }
    // A cursor seen before would loop forever, so a repeat ends the fetch.
    if (!seen_cursors.insert(*cursor).second) {
      co_return fail(CoreError::other("server repeated a manifest cursor"));
    }
    // The check comes after the cursor test: with maxPages 2, a second page with no cursor
    // succeeds, while one that still has a cursor fails.
    if (pages >= paging.maxPages) {
      co_return fail(
          CoreError::other("manifest has more than " + std::to_string(paging.maxPages) + " pages"));
    }
  }
}

async::Task<Result<Manifest>> fetch_manifest_pages(std::shared_ptr<ApiClient> api,
                                                   std::string download_id, ManifestKind kind,
                                                   ManifestPaging paging) {
  // The lambda holds its own copy of the shared_ptr, so the client stays alive for every page
  // fetch.
  ManifestPageFetch fetch = [api, kind](std::string path) {
    return fetch_page_once(api, kind, std::move(path));
  };
  co_return co_await fetch_manifest_pages_with(std::move(fetch), std::move(download_id), kind,
                                               paging);
}

async::Task<Result<Manifest>> fetch_manifest(std::shared_ptr<ApiClient> api,
                                             std::string download_id) {
  co_return co_await fetch_manifest_pages(std::move(api), std::move(download_id),
                                          ManifestKind::Manifest);
}

async::Task<Result<Manifest>> renew_manifest(std::shared_ptr<ApiClient> api,
                                             std::string download_id) {
  co_return co_await fetch_manifest_pages(std::move(api), std::move(download_id),
                                          ManifestKind::Renew);
}

}  // namespace tovrel::api
