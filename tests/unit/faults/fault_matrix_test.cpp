// The fault table. Columns, in order: 500, 503 with Retry-After, 429, 401 once, 403 expired URL,
// connection dropped before the reply, dropped mid-body, truncated body, over-long body, a body
// that is not JSON, a stall past the deadline. R: the command recovers with its exact result;
// E(code, text): it ends with exit code `code` and the error text `text`. Either way a rerun
// without faults must finish with nothing acknowledged sent again.

#include <string>
#include <vector>

#include "tests/unit/faults/fault_matrix.hpp"

namespace tovrel::faults {
namespace {

// clang-format off
constexpr FaultRow kRows[] = {
    // ---- push ------------------------------------------------------------------------------
    // The sign-in check before the scan: one refresh, not retried, its error worded for the user.
    // A connection that closes before any reply is one the HTTP layer had kept alive; it sends
    // the request once more on a new one.
    // Replies whose record carries a token or a presigned URL are never quoted in an error.
    {"Refresh", Command::Push, {
        E(1, "We couldn\u2019t complete that request\\."),
        E(1, "We couldn\u2019t complete that request\\."),
        E(1, "Too many attempts\\. Try again in a moment\\."),
        E(1, "Run tovrel login first\\."),
        E(1, "We couldn\u2019t complete that request\\."),
        R,
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),
        E(1, "The transfer couldn\u2019t be completed\\."),
        E(1, "The transfer couldn\u2019t be completed\\."),
        E(1, "The transfer couldn\u2019t be completed\\."),
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),
    }},
    {"CreateTransfer", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/desktop/v1/transfers: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/desktop/v1/transfers: .+ \(body: \))"),
        R,
    }},
    {"Register", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/files: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/files: .+ \(body: <html><body>502 Bad Gateway</body></html>\))"),
        R,
    }},
    {"InitDesktop", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/desktop/v1/uploads/init: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/desktop/v1/uploads/init: .+ \(body: \))"),
        R,
    }},
    {"InitWeb", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/uploads: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/uploads: .+ \(body: \))"),
        R,
    }},
    {"Status", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/status: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/status: .+ \(body: \))"),
        R,
    }},
    // A 403 to a signing request is met by a new pass, as one to a PUT is.
    {"SignParts", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        R,
        R,
        R,
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/parts: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/parts: .+ \(body: \))"),
        R,
    }},
    // Storage: a 401 or 403 gets a new URL; a 200 without an ETag stored nothing.
    {"StoragePutSingle", Command::Push, {R, R, R, R, R, R, R, R, R, E(1, "storage did not return an ETag"), R}},
    {"StoragePutPart", Command::Push, {R, R, R, R, R, R, R, R, R, E(1, "storage did not return an ETag"), R}},
    {"Completion", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/complete: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/desktop/v1/uploads/[A-Za-z0-9_-]+/complete: .+ \(body: <html><body>502 Bad Gateway</body></html>\))"),
        R,
    }},
    // Aborts follow a discarded session; sent once, their failures ignored.
    {"Abort", Command::Push, {
        E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"),
        E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"),
        E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"),
        E(1, "UPLOAD_REJECTED"), E(1, "UPLOAD_REJECTED"),
    }},
    {"Finalize", Command::Push, {
        R,
        R,
        R,
        E(1, "not signed in"),
        E(1, "AccessDenied"),
        R,
        R,
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/finalize: .+ \(body: .*\))"),
        E(1, "server response body exceeds 67108864 bytes"),
        E(1, R"(unexpected response from /api/transfers/[A-Za-z0-9_-]+/finalize: .+ \(body: \))"),
        R,
    }},
    // ---- end of push ------------------------------------------------------------------------
    //
    //
    //
    // ---- get, incoming and watch ------------------------------------------------------------
    // get ends at once when the download creation or a manifest page fails (a page is asked for
    // again only after 429); range GETs are retried, but for a body longer than the range and a
    // 200 to a range in mid-file. incoming waits out network failures, 429 and 5xx of a pass and
    // tries a new one; watch rides out the same on heartbeats, not on opening or closing its
    // session. A request whose reused connection drops before any reply is sent once more by the
    // HTTP layer.
    {"DownloadCreation", Command::Get, {
        E(1, "We couldn\u2019t complete that request\\."),  // 500
        E(1, "We couldn\u2019t complete that request\\."),  // 503 Retry-After
        E(1, "Too many attempts\\. Try again in a moment\\."),  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "We couldn\u2019t complete that request\\."),  // 403 expired
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // dropped before the reply
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")  // stall
    }},
    {"ManifestPage", Command::Get, {
        E(1, "The transfer couldn\u2019t be completed\\."),  // 500
        E(1, "The transfer couldn\u2019t be completed\\."),  // 503 Retry-After
        R,  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "The transfer couldn\u2019t be completed\\."),  // 403 expired
        R,  // dropped before the reply
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")  // stall
    }},
    {"RangeGet", Command::Get, {
        R,  // 500
        R,  // 503 Retry-After
        R,  // 429
        R,  // 401 once
        R,  // 403 expired
        R,  // dropped before the reply
        R,  // dropped mid-body
        R,  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        R  // stall
    }},
    {"IncomingList", Command::Incoming, {
        R,  // 500
        R,  // 503 Retry-After
        R,  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "The transfer couldn\u2019t be completed\\."),  // 403 expired
        R,  // dropped before the reply
        R,  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        R  // stall
    }},
    {"LiveDownload", Command::Incoming, {
        R,  // 500
        R,  // 503 Retry-After
        R,  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "The transfer couldn\u2019t be completed\\."),  // 403 expired
        R,  // dropped before the reply
        R,  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        R  // stall
    }},
    {"WatchSession", Command::Watch, {
        E(1, "The transfer couldn\u2019t be completed\\."),  // 500
        E(1, "The transfer couldn\u2019t be completed\\."),  // 503 Retry-After
        E(1, "Too many attempts\\. Try again in a moment\\."),  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "The transfer couldn\u2019t be completed\\."),  // 403 expired
        R,  // dropped before the reply
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")  // stall
    }},
    {"Heartbeat", Command::Watch, {
        R,  // 500
        R,  // 503 Retry-After
        R,  // 429
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // 401 once
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // 403 expired
        R,  // dropped before the reply
        R,  // dropped mid-body
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // truncated body
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // over-long body
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // not JSON
        R  // stall
    }},
    {"Close", Command::Watch, {
        E(1, "The transfer couldn\u2019t be completed\\."),  // 500
        E(1, "The transfer couldn\u2019t be completed\\."),  // 503 Retry-After
        E(1, "Too many attempts\\. Try again in a moment\\."),  // 429
        E(1, "Run tovrel login first\\."),  // 401 once
        E(1, "The transfer couldn\u2019t be completed\\."),  // 403 expired
        R,  // dropped before the reply
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."),  // dropped mid-body
        E(1, "The transfer couldn\u2019t be completed\\."),  // truncated body
        E(1, "The transfer couldn\u2019t be completed\\."),  // over-long body
        E(1, "The transfer couldn\u2019t be completed\\."),  // not JSON
        E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")  // stall
    }},
    // ---- end of get, incoming and watch -----------------------------------------------------
};
// clang-format on

std::vector<FaultCase> all_cases() {
  std::vector<FaultCase> cases;
  for (const FaultRow& row : kRows) {
    for (Fault fault : kAllFaults) {
      cases.push_back({&row, fault});
    }
  }
  return cases;
}

TEST_P(FaultMatrix, RecoversOrFailsClearlyAndTheRerunSendsNothingTwice) {
  const FaultCase& c = GetParam();
  switch (c.row->command) {
    case Command::Push:
      run_push_case(c);
      break;
    case Command::Get:
      run_get_case(c);
      break;
    case Command::Incoming:
      run_incoming_case(c);
      break;
    case Command::Watch:
      run_watch_case(c);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name(info.param.row->request);
                           name += '_';
                           name += fault_name(info.param.fault);
                           return name;
                         });

}  // namespace
}  // namespace tovrel::faults
