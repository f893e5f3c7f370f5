/*
 * Checks how parse_api_error turns an HTTP status and response body into a CoreError, through a
 * table run as a parameterised suite. The rows pin down the order of keys searched for the code
 * and message, the fallback to HTTP_<status> when the body is not a JSON object, and the copying
 * of the code into a missing or blank message. They also pin down the narrow case that becomes
 * unauthenticated: an exact SIGN_IN_REQUIRED on a 401.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/api/request_pipeline.hpp"

namespace tovrel::api {
namespace {

// One table row: a status, a raw body, and the CoreError it must yield. The name labels the
// generated test.
struct ErrorCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  CoreError expected;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseApiError : public ::testing::TestWithParam<ErrorCase> {};

// Compares whole CoreError values, so kind, status, code and message must all match.
TEST_P(ParseApiError, FindsCodeAndMessage) {
  EXPECT_EQ(parse_api_error(GetParam().status, GetParam().body), GetParam().expected);
}

// Key order follows from the rows: code, then error, errorCode and error_code. A string blank only
// of spaces stops the search and leaves HTTP_<status>. Unauthenticated needs status 401 and the
// exact uppercase text.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseApiError,
    ::testing::Values(
        ErrorCase{"CodeAndMessage", 409, R"({"code":"CONFLICT","message":"Taken."})",
                  CoreError::api(409, "CONFLICT", "Taken.")},
        // A code that is not a string is passed over; "error" then serves as code and message.
        ErrorCase{"NonStringCodeFallsThrough", 404, R"({"code":5,"error":"TRANSFER_NOT_FOUND"})",
                  CoreError::api(404, "TRANSFER_NOT_FOUND", "TRANSFER_NOT_FOUND")},
        // The first string found ends the search even when it is blank.
        ErrorCase{"BlankCodeEndsTheSearch", 400,
                  R"({"code":"  ","error":"X","message":"Bad input."})",
                  CoreError::api(400, "HTTP_400", "Bad input.")},
        ErrorCase{"ErrorAndDescription", 400,
                  R"({"error":"invalid_grant","error_description":"Expired."})",
                  CoreError::api(400, "invalid_grant", "Expired.")},
        ErrorCase{"LaterCodeKeys", 422, R"({"errorCode":"A","error_code":"B"})",
                  CoreError::api(422, "A", "A")},
        ErrorCase{"SnakeCaseCode", 422, R"({"error_code":"B","message":7})",
                  CoreError::api(422, "B", "B")},
        ErrorCase{"BlankMessageCopiesCode", 500, R"({"code":"X","message":"\t"})",
                  CoreError::api(500, "X", "X")},
        ErrorCase{"UntrimmedWhenNotBlank", 400, R"({"code":" X ","message":" m "})",
                  CoreError::api(400, " X ", " m ")},
        ErrorCase{"NotJson", 502, "<html>Bad gateway</html>",
                  CoreError::api(502, "HTTP_502", "HTTP_502")},
        ErrorCase{"EmptyBody", 503, "", CoreError::api(503, "HTTP_503", "HTTP_503")},
        ErrorCase{"JsonButNotAnObject", 400, R"(["code","X"])",
                  CoreError::api(400, "HTTP_400", "HTTP_400")},
        ErrorCase{"TrailingGarbageIsNotJson", 400, R"({"code":"X"} x)",
                  CoreError::api(400, "HTTP_400", "HTTP_400")},
        ErrorCase{"SignInRequiredOn401", 401, R"({"code":"SIGN_IN_REQUIRED"})",
                  CoreError::unauthenticated()},
        ErrorCase{"SignInRequiredFromErrorKey", 401, R"({"error":"SIGN_IN_REQUIRED"})",
                  CoreError::unauthenticated()},
        ErrorCase{"SignInRequiredOn403StaysApi", 403, R"({"code":"SIGN_IN_REQUIRED"})",
                  CoreError::api(403, "SIGN_IN_REQUIRED", "SIGN_IN_REQUIRED")},
        ErrorCase{"LowerCaseSignInRequiredStaysApi", 401, R"({"code":"sign_in_required"})",
                  CoreError::api(401, "sign_in_required", "sign_in_required")},
        ErrorCase{"PaddedSignInRequiredStaysApi", 401, R"({"code":"SIGN_IN_REQUIRED "})",
                  CoreError::api(401, "SIGN_IN_REQUIRED ", "SIGN_IN_REQUIRED ")},
        ErrorCase{"Other401IsApi", 401, R"({"code":"INVALID_REFRESH_TOKEN"})",
                  CoreError::api(401, "INVALID_REFRESH_TOKEN", "INVALID_REFRESH_TOKEN")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel::api
