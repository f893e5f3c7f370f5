/*
 * These tests check the manifest paging loop in two settings. ScriptedPages hands
 * fetch_manifest_pages_with a callback that returns canned Result<json> replies in order and
 * records each requested path. The checks cover joining files across pages, facts kept from the
 * first page, cursor encoding, repeated-cursor and page-cap failures, rate-limit retries and
 * reader error text. ManifestServiceTest runs the same paging over HTTP against the shared local
 * service. It seeds a transfer listed one file per page, or queues status faults, and then checks
 * the queries in the service's request log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/api/downloads.hpp"
#include "core/api/manifest.hpp"
#include "core/async/runtime.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::api {
namespace {

using nlohmann::json;

// Serves canned replies in order and records the paths that were asked for.
class ScriptedPages {
 public:
  // Replies are served first-in, first-out, one per fetch.
  void add(Result<json> reply) { replies_.push_back(std::move(reply)); }
  void add_page(json page) { add(std::move(page)); }
  // Builds an api error whose code is derived from the status, for example 429 becomes "HTTP_429"
  // with message "busy".
  void add_status(std::uint16_t status) {
    add(fail(CoreError::api(status, "HTTP_" + std::to_string(status), "busy")));
  }

  // The callback captures this, so a ScriptedPages object must outlive any run that uses its
  // fetch().
  ManifestPageFetch fetch() {
    return [this](std::string path) { return serve(std::move(path)); };
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  // The path is recorded before the queue is checked. A request beyond the script therefore shows
  // up in paths() and fails with "no more scripted pages".
  async::Task<Result<json>> serve(std::string path) {
    paths_.push_back(std::move(path));
    if (replies_.empty()) {
      co_return fail(CoreError::other("no more scripted pages"));
    }
    Result<json> next = std::move(replies_.front());
    replies_.pop_front();
    co_return next;
  }

  std::deque<Result<json>> replies_;
  std::vector<std::string> paths_;
};

// The three fields every file entry needs. Leaving out url makes the reader fail, as the
// unreadable-page cases show.
json file(const std::string& name) {
  return {{"fileName", name}, {"sizeBytes", 1}, {"url", "https://s/" + name}};
}

// A 1 ms rate-limit wait keeps the retry tests fast. Every other paging setting keeps its default.
constexpr ManifestPaging kQuick{.rateLimitWait = std::chrono::milliseconds(1)};
const std::string kBase = "/api/desktop/v1/downloads/dl_1/manifest?paged=1";

class ManifestPagingTest : public ::testing::Test {
 protected:
  // Runs the scripted fetch for download dl_1 to completion on the test runtime.
  Result<Manifest> run(ManifestKind kind = ManifestKind::Manifest, ManifestPaging paging = kQuick) {
    return rt_.block_on(fetch_manifest_pages_with(pages_.fetch(), "dl_1", kind, paging));
  }
  std::vector<std::string> names(const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& f : m.files) {
      out.push_back(f.fileName);
    }
    return out;
  }

  async::Runtime rt_{1};
  ScriptedPages pages_;
};

TEST_F(ManifestPagingTest, JoinsPagesInOrderAndKeepsTheFirstPagesFacts) {
  pages_.add_page({{"downloadId", "dl_1"},
                   {"title", "first"},
                   {"expiresAt", "e1"},
                   {"transfer", {{"k", 1}}},
                   {"files", {file("a"), file("b")}},
                   {"nextCursor", "A"}});
  // Wrapped under "manifest", with other keys beside it.
  pages_.add_page({{"other", 1},
                   {"manifest",
                    {{"title", "second"},
                     {"downloadId", "x"},
                     {"files", {file("c")}},
                     {"nextCursor", "a b&c/é~*"}}}});
  // A null nextCursor ends the listing after this third page.
  pages_.add_page({{"title", "third"}, {"files", {file("d")}}, {"nextCursor", nullptr}});

  // Files are joined in page order. Title, downloadId, expiresAt and transfer come from the first
  // page even though later pages carry other values.
  auto m = run();
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(m->title, "first");
  EXPECT_EQ(m->downloadId, "dl_1");
  EXPECT_EQ(m->expiresAt, "e1");
  EXPECT_EQ(m->transfer, (json{{"k", 1}}));
  EXPECT_EQ(m->nextCursor, std::nullopt);
  // The second cursor is form-encoded: space becomes +, & becomes %26, / becomes %2F, é becomes
  // its UTF-8 bytes %C3%A9, ~ becomes %7E, and * is kept.
  EXPECT_EQ(pages_.paths(), (std::vector<std::string>{kBase, kBase + "&cursor=A",
                                                      kBase + "&cursor=a+b%26c%2F%C3%A9%7E*"}));
}

// The third page returns cursor A again. The listing fails without a fourth request, so the
// "never" page is not fetched and no partial manifest is returned.
TEST_F(ManifestPagingTest, ARepeatedCursorEndsTheListingWithNothing) {
  pages_.add_page({{"files", {file("a")}}, {"nextCursor", "A"}});
  pages_.add_page({{"files", {file("b")}}, {"nextCursor", "B"}});
  pages_.add_page({{"files", {file("c")}}, {"nextCursor", "A"}});
  pages_.add_page({{"files", {file("never")}}});

  auto m = run();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), CoreError::other("server repeated a manifest cursor"));
  EXPECT_EQ(pages_.paths(),
            (std::vector<std::string>{kBase, kBase + "&cursor=A", kBase + "&cursor=B"}));
}

// An empty cursor is sent as "&cursor=". When the next page returns "" again, that counts as a
// repeat, just as any other cursor would.
TEST_F(ManifestPagingTest, AnEmptyCursorIsACursorLikeAnyOther) {
  pages_.add_page({{"files", json::array()}, {"nextCursor", ""}});
  pages_.add_page({{"nextCursor", ""}});
  auto m = run(ManifestKind::Renew);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "server repeated a manifest cursor");
  const std::string renew = "/api/desktop/v1/downloads/dl_1/renew?paged=1";
  EXPECT_EQ(pages_.paths(), (std::vector<std::string>{renew, renew + "&cursor="}));
}

// Three 429s and a page, then three 429s and a page, make 8 requests in all. The retry count is
// kept per page, not for the whole listing.
TEST_F(ManifestPagingTest, OnlyRateLimitsAreWaitedOutAtMostThreeTimesPerPage) {
  // Three 429s, then the page; a 429 on the next page starts a fresh count.
  for (int i = 0; i < 3; ++i) {
    pages_.add_status(429);
  }
  pages_.add_page({{"files", {file("a")}}, {"nextCursor", "A"}});
  for (int i = 0; i < 3; ++i) {
    pages_.add_status(429);
  }
  pages_.add_page({{"files", {file("b")}}});
  auto m = run();
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(names(*m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pages_.paths().size(), 8u);
}

// The fourth 429 in a row is returned as it came, after 4 requests. A 503 is not retried at all
// and ends the listing after 1 request.
TEST_F(ManifestPagingTest, AFourthRateLimitOrAnyOtherErrorEndsTheListingUnchanged) {
  for (int i = 0; i < 4; ++i) {
    pages_.add_status(429);
  }
  auto m = run();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), CoreError::api(429, "HTTP_429", "busy"));
  EXPECT_EQ(pages_.paths().size(), 4u);

  ScriptedPages other;
  other.add_status(503);
  auto m2 = rt_.block_on(
      fetch_manifest_pages_with(other.fetch(), "dl_1", ManifestKind::Manifest, kQuick));
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error(), CoreError::api(503, "HTTP_503", "busy"));
  EXPECT_EQ(other.paths().size(), 1u);
}

// Every reader failure is reported as "unexpected manifest response: " followed by the decoder's
// text. Giving both id and fileId is reported as a duplicate fileId.
TEST_F(ManifestPagingTest, UnreadablePagesFailWithTheReadersMessage) {
  struct Case {
    json reply;
    std::string error;
  };
  const Case cases[] = {
      {{{"manifest", nullptr}},
       "unexpected manifest response: invalid type: null, expected struct Manifest"},
      {{{"files", nullptr}},
       "unexpected manifest response: invalid type: null, expected a sequence"},
      {{{"files", {{{"fileName", "a"}, {"sizeBytes", 1}}}}},
       "unexpected manifest response: missing field `url`"},
      {{{"files", {{{"id", "1"}, {"fileId", "1"}, {"name", "a"}, {"size", 1}, {"url", "u"}}}}},
       "unexpected manifest response: duplicate field `fileId`"},
      {json("text"),
       "unexpected manifest response: invalid type: a string, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    ScriptedPages one;
    one.add_page(c.reply);
    auto m = rt_.block_on(
        fetch_manifest_pages_with(one.fetch(), "dl_1", ManifestKind::Manifest, kQuick));
    ASSERT_FALSE(m) << c.reply.dump();
    EXPECT_EQ(m.error(), CoreError::other(c.error)) << c.reply.dump();
  }
}

// Five pages are scripted with distinct cursors, but maxPages is 3. The listing fails after the
// third page without asking for a fourth.
TEST_F(ManifestPagingTest, AListingThatNeverEndsIsStopped) {
  for (int i = 0; i < 5; ++i) {
    // Named: GCC 12 at -O3 warns falsely (-Wrestrict) on `"text" + std::to_string(...)`.
    const std::string n = std::to_string(i);
    pages_.add_page({{"files", {file("f")}}, {"nextCursor", "c" + n}});
  }
  ManifestPaging paging = kQuick;
  paging.maxPages = 3;
  auto m = run(ManifestKind::Manifest, paging);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), CoreError::other("manifest has more than 3 pages"));
  EXPECT_EQ(pages_.paths().size(), 3u);
}

// The download id is percent-encoded as a single path segment (space as %20, / as %2F), while the
// cursor is form-encoded. Empty, "." and ".." ids are refused. form_urlencode keeps letters,
// digits and *-._, turns space into +, and writes every other byte as uppercase %XX.
TEST(ManifestPagePath, DownloadIdIsOneSegmentAndTheCursorIsFormEncoded) {
  EXPECT_EQ(manifest_page_path("dl 1/x", ManifestKind::Renew, "~ +"),
            "/api/desktop/v1/downloads/dl%201%2Fx/renew?paged=1&cursor=%7E+%2B");
  for (const char* bad : {"", ".", ".."}) {
    EXPECT_EQ(manifest_page_path(bad, ManifestKind::Manifest, std::nullopt),
              Result<std::string>(fail(CoreError::other("Invalid resource id."))));
  }
  EXPECT_EQ(form_urlencode("AZaz09*-._ \x01\xff"), "AZaz09*-._+%01%FF");
}

// The same paging over HTTP against the local service.
class ManifestServiceTest : public testing::ServiceTest {
 protected:
  // A downloadable transfer of `count` one-byte files, listed one file per page.
  std::string seed_transfer(int count) {
    // Each file holds the one-byte content "x" and is named f0.txt, f1.txt and so on.
    json files = json::array();
    for (int i = 0; i < count; ++i) {
      // Named: GCC 12 at -O3 warns falsely (-Wrestrict) on `"text" + std::to_string(...)`.
      const std::string n = std::to_string(i);
      files.push_back({{"name", "f" + n + ".txt"}, {"content", "x"}});
    }
    // A page size of 1 makes the service list one file per page, so count files take count pages.
    control("POST", "/settings", {{"manifestPageSize", 1}});
    // The slug the service returns for the new transfer identifies it to create_download.
    return control("POST", "/transfers", {{"files", files}})["slug"].get<std::string>();
  }
};

// create_download returns only the first page, one file plus a cursor. fetch_manifest_pages then
// reads all three pages for both kinds while signed out.
TEST_F(ManifestServiceTest, FetchesEveryPageOfADownloadSignedOut) {
  auto api = client();
  auto created = run(create_download(api, seed_transfer(3), std::nullopt));
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_TRUE(created->manifest);
  ASSERT_EQ(created->manifest->files.size(), 1u);
  ASSERT_TRUE(created->manifest->nextCursor);

  for (auto kind : {ManifestKind::Manifest, ManifestKind::Renew}) {
    auto m = run(fetch_manifest_pages(api, created->downloadId, kind));
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_EQ(m->files.size(), 3u);
    EXPECT_EQ(m->files[0].fileName, "f0.txt");
    EXPECT_EQ(m->files[2].fileName, "f2.txt");
    EXPECT_EQ(m->nextCursor, std::nullopt);
  }
  // The manifest kind made three GETs: the first with only paged=1, and each later one with a
  // cursor.
  const auto gets = requests("GET", "/api/desktop/v1/downloads/*/manifest");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0]["query"], "paged=1");
  EXPECT_TRUE(gets[1]["query"].get<std::string>().starts_with("paged=1&cursor="));
  const auto renews = requests("POST", "/api/desktop/v1/downloads/*/renew");
  // Renew pages are POSTs with an empty JSON object as the body and no auth, because the client
  // has no sign-in.
  ASSERT_EQ(renews.size(), 3u);
  for (const auto& r : renews) {
    EXPECT_EQ(r["body"], json::object());
    EXPECT_EQ(r["auth"], nullptr);
  }
  EXPECT_EQ(control("GET", "/violations")["violations"].size(), 0u);
}

// Status faults are served to successive GETs in the order they were queued. The second reply is
// wrapped under "manifest", and the third repeats cursor A.
TEST_F(ManifestServiceTest, ARepeatedCursorFromTheServiceFailsTheListing) {
  const std::string path = "/api/desktop/v1/downloads/dl_x/manifest";
  const json replies[] = {
      {{"files", {file("a")}}, {"nextCursor", "A"}},
      {{"manifest", {{"files", {file("b")}}, {"nextCursor", "B"}}}},
      {{"files", {file("c")}}, {"nextCursor", "A"}},
  };
  for (const auto& body : replies) {
    queue_fault(
        {{"method", "GET"}, {"path", path}, {"kind", "status"}, {"status", 200}, {"body", body}});
  }
  // fetch_manifest goes through the same paging and stops at the repeated cursor after three
  // requests.
  auto m = run(fetch_manifest(client(), "dl_x"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), CoreError::other("server repeated a manifest cursor"));
  const auto log = requests("GET", path);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["query"], "paged=1");
  EXPECT_EQ(log[1]["query"], "paged=1&cursor=A");
  EXPECT_EQ(log[2]["query"], "paged=1&cursor=B");
}

TEST_F(ManifestServiceTest, RateLimitedPagesAreAskedAgainAfterTheWait) {
  const std::string path = "/api/desktop/v1/downloads/dl_x/manifest";
  // Three 429 replies with a 3600-second retryAfter come first. With kQuick the retries follow
  // after its 1 ms wait, so the test does not stall.
  queue_fault({{"method", "GET"},
               {"path", path},
               {"kind", "status"},
               {"status", 429},
               {"retryAfter", "3600"},
               {"times", 3}});
  queue_fault({{"method", "GET"},
               {"path", path},
               {"kind", "status"},
               {"status", 200},
               {"body", {{"files", {file("a")}}}}});
  auto m = run(fetch_manifest_pages(client(), "dl_x", ManifestKind::Manifest, kQuick));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->files.size(), 1u);
  // Three rate-limited tries plus the successful one make four GETs.
  EXPECT_EQ(requests("GET", path).size(), 4u);
}

}  // namespace
}  // namespace tovrel::api
