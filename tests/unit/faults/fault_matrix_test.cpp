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
    {"Refresh",          Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"CreateTransfer",   Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"Register",         Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"InitDesktop",      Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"InitWeb",          Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"Status",           Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"SignParts",        Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"StoragePutSingle", Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"StoragePutPart",   Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"Completion",       Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"Abort",            Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    {"Finalize",         Command::Push, {R, R, R, R, R, R, R, R, R, R, R}},
    // ---- end of push ------------------------------------------------------------------------
    //
    //
    //
    // ---- get, incoming and watch ------------------------------------------------------------
    {"DownloadCreation", Command::Get,      {E(1, "We couldn\u2019t complete that request\\."), E(1, "We couldn\u2019t complete that request\\."), E(1, "Too many attempts\\. Try again in a moment\\."), E(1, "Run tovrel login first\\."), E(1, "We couldn\u2019t complete that request\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")}},
    {"ManifestPage",     Command::Get,      {E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), R, E(1, "Run tovrel login first\\."), E(1, "The transfer couldn\u2019t be completed\\."), R, E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")}},
    {"RangeGet",         Command::Get,      {R, R, R, R, R, R, R, R, E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), R}},
    {"IncomingList",     Command::Incoming, {R, R, R, E(1, "Run tovrel login first\\."), E(1, "The transfer couldn\u2019t be completed\\."), R, R, E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), R}},
    {"LiveDownload",     Command::Incoming, {R, R, R, E(1, "Run tovrel login first\\."), E(1, "The transfer couldn\u2019t be completed\\."), R, R, E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), R}},
    {"WatchSession",     Command::Watch,    {E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Too many attempts\\. Try again in a moment\\."), E(1, "Run tovrel login first\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")}},
    {"Heartbeat",        Command::Watch,    {R, R, R, E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), R, R, E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), R}},
    {"Close",            Command::Watch,    {E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Too many attempts\\. Try again in a moment\\."), E(1, "Run tovrel login first\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "The transfer couldn\u2019t be completed\\."), E(1, "Couldn\u2019t reach tovrel\\. Check your connection and try again\\.")}},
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
