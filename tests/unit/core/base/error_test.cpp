/*
 * Checks how CoreError values are classed and shown. It covers the retry rule in
 * is_transient_error, the display and debug texts, the escaping done by quote_literal, and the
 * conversion of errno values and texts into Io and Network errors. Expected texts are written out
 * in full, so any change to a message shows up here.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/base/quoted.hpp"

namespace tovrel {
namespace {

// One row per error: name labels a failing row, and transient is the expected answer.
struct TransientCase {
  const char* name;
  CoreError error;
  bool transient;
};

// Network errors retry, and API errors retry only for 408, 425, 429 and 500 to 599. Io errors
// retry unless their text, ignoring ASCII case, holds a lasting phrase such as permission denied,
// no space, read-only, unexpected EOF or not supported. Unauthenticated, Cancelled and Other never
// retry, whatever their text.
TEST(IsTransientError, FollowsTheRetryRule) {
  const TransientCase cases[] = {
      {"network", CoreError::network("connect failed"), true},
      {"api 408", CoreError::api(408, "X", ""), true},
      {"api 425", CoreError::api(425, "X", ""), true},
      {"api 429", CoreError::api(429, "X", ""), true},
      {"api 500", CoreError::api(500, "X", ""), true},
      {"api 599", CoreError::api(599, "X", ""), true},
      {"api 499", CoreError::api(499, "X", ""), false},
      {"api 600", CoreError::api(600, "X", ""), false},
      {"api 401", CoreError::api(401, "X", ""), false},
      {"api 404", CoreError::api(404, "X", ""), false},
      {"api 426", CoreError::api(426, "X", ""), false},
      {"io empty", CoreError::io(""), true},
      {"io plain", CoreError::io("Connection reset by peer (os error 104)"), true},
      {"io Permission Denied", CoreError::io("Permission Denied here"), false},
      {"io no space", CoreError::io("No space left on device (os error 28)"), false},
      {"io read-only mixed", CoreError::io("a ReAd-OnLy file system"), false},
      {"io eof", CoreError::io("unexpected EOF while hashing"), false},
      {"io not supported", CoreError::io("Operation not supported (os error 95)"), false},
      {"io unsupported", CoreError::io("UNSUPPORTED OPERATION"), false},
      // Only A-Z are lower-cased: a Kelvin sign or dotted capital I stays as it is.
      {"io non-ascii", CoreError::io("perm\xc4\xb0ssion denied"), true},
      {"unauthenticated", CoreError::unauthenticated(), false},
      {"cancelled", CoreError::cancelled(), false},
      {"other", CoreError::other("network"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_error(c.error), c.transient) << c.name;
  }
}

// Api errors display only their code; the other kinds add a prefix or show their text alone.
TEST(FormatCoreError, DisplayTexts) {
  EXPECT_EQ(format_core_error(CoreError::network("timed out")), "network error: timed out");
  EXPECT_EQ(format_core_error(CoreError::api(429, "RATE_LIMITED", "slow down")), "RATE_LIMITED");
  EXPECT_EQ(format_core_error(CoreError::io("disk gone")), "io error: disk gone");
  EXPECT_EQ(format_core_error(CoreError::unauthenticated()), "not signed in");
  EXPECT_EQ(format_core_error(CoreError::cancelled()), "cancelled");
  EXPECT_EQ(format_core_error(CoreError::other("bad reply")), "bad reply");
}

// The plain form keeps everything on one line. The alternate form (true) puts each field on its
// own line, indented four spaces and ending with a comma. Kinds without fields print just their
// name.
TEST(CoreErrorDebug, PlainAndAlternateForms) {
  EXPECT_EQ(core_error_debug(CoreError::network("a \"b\"\n")), R"(Network("a \"b\"\n"))");
  EXPECT_EQ(core_error_debug(CoreError::io("c:\\x\t")), R"(Io("c:\\x\t"))");
  EXPECT_EQ(core_error_debug(CoreError::other("caf\xc3\xa9\x01")), "Other(\"caf\xc3\xa9\\u{1}\")");
  EXPECT_EQ(core_error_debug(CoreError::unauthenticated()), "Unauthenticated");
  EXPECT_EQ(core_error_debug(CoreError::cancelled(), true), "Cancelled");
  EXPECT_EQ(core_error_debug(CoreError::api(429, "X", "m\"")),
            R"(Api { status: 429, code: "X", message: "m\"" })");
  EXPECT_EQ(core_error_debug(CoreError::api(500, "E", "m"), true),
            "Api {\n    status: 500,\n    code: \"E\",\n    message: \"m\",\n}");
  EXPECT_EQ(core_error_debug(CoreError::io("t"), true), "Io(\n    \"t\",\n)");
}

TEST(QuoteLiteral, EscapesControlsAndBytesThatAreNotText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"plain caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"q\" b\\ n\n r\r t\t", R"("q\" b\\ n\n r\r t\t")"},
      {std::string_view("z\0e", 3), R"("z\0e")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls are escaped like C0; U+00A0 just above them is kept.
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\""},
      // A lone continuation byte, a cut sequence, an overlong form and a surrogate.
      {"\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80", R"("\x80|\xe2\x82|\xc0\xaf|\xed\xa0\x80")"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(quote_literal(text), literal) << literal;
  }
}

// The system's message for the errno is followed by "(os error N)"; generic and system category
// error codes give the same form.
TEST(CoreErrorFromErrno, SystemTextWithNumber) {
  EXPECT_EQ(core_error_from_errno(ENOSPC), CoreError::io("No space left on device (os error 28)"));
  EXPECT_EQ(core_error_from_errno(EACCES), CoreError::io("Permission denied (os error 13)"));
  EXPECT_EQ(core_error_from_io(std::error_code(EROFS, std::generic_category())),
            CoreError::io("Read-only file system (os error 30)"));
  EXPECT_EQ(core_error_from_io(std::error_code(ENOENT, std::system_category())),
            CoreError::io("No such file or directory (os error 2)"));
  // The texts keep working with the retry rule.
  EXPECT_FALSE(is_transient_error(core_error_from_errno(ENOSPC)));
  EXPECT_FALSE(is_transient_error(core_error_from_errno(EACCES)));
  EXPECT_FALSE(is_transient_error(core_error_from_errno(EROFS)));
  // EIO's text carries none of the lasting phrases, so it stays retryable.
  EXPECT_TRUE(is_transient_error(core_error_from_errno(EIO)));
}

// Texts are wrapped unchanged, by kind: I/O texts as Io and HTTP texts as Network.
TEST(CoreErrorConversions, TextKinds) {
  EXPECT_EQ(core_error_from_io_text("background task failed"),
            CoreError::io("background task failed"));
  EXPECT_EQ(core_error_from_http("error sending request"),
            CoreError::network("error sending request"));
}

}  // namespace
}  // namespace tovrel
