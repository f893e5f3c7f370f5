#include "core/net/storage_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::net {
namespace {

const std::string kSecret = "Zm9vYmFyc2VjcmV0";  // stands for a signature
const std::string kBase = "https://store.example/bucket/object?X-Amz-Signature=" + kSecret;

// No error text may carry a storage URL or any piece of its query.
void expect_no_url_in(const VoidResult& r) {
  if (!r) {
    for (const char* piece : {"store.example", "X-Amz", "Signature", "Zm9v", "://", "?"}) {
      EXPECT_EQ(r.error().text.find(piece), std::string::npos) << r.error().text;
    }
  }
}

TEST(FindQueryParam, FormDecodedFirstMatchIgnoringCase) {
  struct Case {
    std::string url;
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://h.example/o?a=1&b=2", "b", "2"},
      {"https://h.example/o?X-AMZ-CHECKSUM-CRC32=v", "x-amz-checksum-crc32", "v"},
      {"https://h.example/o?a=1&A=2", "a", "1"},
      {"https://h.example/o?&&a=1&", "a", "1"},
      {"https://h.example/o?a&b=2", "a", ""},
      {"https://h.example/o?a=&b=2", "a", ""},
      {"https://h.example/o?a=b=c", "a", "b=c"},
      {"https://h.example/o?a=x+y", "a", "x y"},
      {"https://h.example/o?a=x%2By", "a", "x+y"},
      {"https://h.example/o?a=%3D%26%zz", "a", "=&%zz"},
      {"https://h.example/o?x%2Damz=1", "x-amz", "1"},
      {"https://h.example/o?x+y=1", "x y", "1"},
      {"https://h.example/o?ab=1", "a", std::nullopt},
      {"https://h.example/o", "a", std::nullopt},
      {"https://h.example/o#a=1", "a", std::nullopt},
      {"http://127.0.0.1:9/o?a=1", "a", "1"},
      {"not a url", "a", std::nullopt},
      {"ftp://h.example/o?a=1", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_query_param(c.url, c.name), c.want) << c.url << " " << c.name;
  }
}

TEST(CheckStorageUrl, HttpsOrHttpOnlyToThisComputer) {
  const std::string allowed[] = {
      kBase,
      "HTTPS://Store.Example:8443/o?X-Amz-Signature=x",
      "http://localhost:9000/b/o?X-Amz-Signature=x",
      "http://LOCALHOST./o",
      "http://127.0.0.1:8080/o",
      "http://127.5.6.7/o",
      "http://[::1]:9000/o",
  };
  for (const auto& url : allowed) {
    EXPECT_TRUE(check_storage_url(url).has_value()) << url;
  }
  const std::string refused[] = {
      "http://store.example/bucket/object?X-Amz-Signature=" + kSecret,
      "http://10.0.0.1/o?X-Amz-Signature=" + kSecret,
      "http://128.0.0.1/o",
      "http://localhost.store.example/o",
      "ftp://store.example/o?X-Amz-Signature=" + kSecret,
      "file:///tmp/o?X-Amz-Signature=" + kSecret,
      "https://[store.example/o?X-Amz-Signature=" + kSecret,
      "store.example/o?X-Amz-Signature=" + kSecret,
      "",
  };
  for (const auto& url : refused) {
    const auto r = check_storage_url(url);
    EXPECT_EQ(r, VoidResult(fail(CoreError::other("storage URLs require HTTPS outside this computer"))))
        << url;
    expect_no_url_in(r);
  }
}

// Parses are kept for the next looks at the same URL: every look must still answer for its own
// text, across URLs that differ only in scheme, host or query, and after older ones were dropped.
TEST(CheckStorageUrl, EachUrlAnsweredByItsOwnText) {
  struct Case {
    std::string url;
    bool allowed;
    std::optional<std::string> signature;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    cases.push_back({"https://store.example/o?X-Amz-Signature=s" + n, true, "s" + n});
    cases.push_back({"http://store.example/o?X-Amz-Signature=s" + n, false, "s" + n});
    cases.push_back({"http://127.0.0.1/o?X-Amz-Signature=t" + n, true, "t" + n});
    cases.push_back({"https://[store.example/o?X-Amz-Signature=s" + n, false, std::nullopt});
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The same URL twice in a row, then the next ones.
      for (int look = 0; look < 2; ++look) {
        const Case& c = cases[i];
        EXPECT_EQ(check_storage_url(c.url).has_value(), c.allowed) << c.url;
        EXPECT_EQ(find_query_param(c.url, "X-Amz-Signature"), c.signature) << c.url;
      }
    }
    for (std::size_t i = cases.size(); i-- > 0;) {
      const Case& c = cases[i];
      EXPECT_EQ(check_storage_url(c.url).has_value(), c.allowed) << c.url;
      EXPECT_EQ(find_query_param(c.url, "X-Amz-Signature"), c.signature) << c.url;
    }
  }
}

// What redaction must hide: the whole URL, its query up to a fragment, and the signature as
// decoded; nothing that is not there.
TEST(StorageUrlSecrets, UrlQueryAndSignature) {
  using Strings = std::vector<std::string>;
  const std::pair<std::string, Strings> cases[] = {
      {kBase, {kBase, "X-Amz-Signature=" + kSecret, kSecret}},
      {"https://s.example/o?a=1&x-amz-signature=a%2Bb+c#frag",
       {"https://s.example/o?a=1&x-amz-signature=a%2Bb+c#frag", "a=1&x-amz-signature=a%2Bb+c",
        "a+b c"}},
      {"https://s.example/o?a=1", {"https://s.example/o?a=1", "a=1"}},
      {"https://s.example/o", {"https://s.example/o"}},
      // An unparsable URL still gives away its query; no signature is read from it.
      {"https://[s.example/o?X-Amz-Signature=x", {"https://[s.example/o?X-Amz-Signature=x",
                                                   "X-Amz-Signature=x"}},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(storage_url_secrets(url), want) << url;
  }
}

}  // namespace
}  // namespace tovrel::net
