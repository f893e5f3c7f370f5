#pragma once
// The fault matrix: every kind of request the transfer commands send, crossed with every fault
// the network or the service can put in its way. Each case runs its command in process against
// the local service with the fault queued once on that request kind, checks that the command
// either recovers with its exact result or ends with its exact error text and exit code, then
// runs the command again without faults and checks that the rerun finishes and sends nothing the
// service had already acknowledged.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::faults {

enum class Fault : std::uint8_t {
  Status500,
  Status503RetryAfter,
  Status429,
  Unauthorized401Once,
  Expired403,
  DropBeforeReply,
  DropMidBody,
  TruncatedBody,
  OverlongBody,
  NotJson,
  Stall,
};
inline constexpr std::size_t kFaultCount = 11;
inline constexpr std::array<Fault, kFaultCount> kAllFaults{
    Fault::Status500,    Fault::Status503RetryAfter,
    Fault::Status429,    Fault::Unauthorized401Once,
    Fault::Expired403,   Fault::DropBeforeReply,
    Fault::DropMidBody,  Fault::TruncatedBody,
    Fault::OverlongBody, Fault::NotJson,
    Fault::Stall};

// A name usable in a test name, e.g. "Status503RetryAfter".
std::string_view fault_name(Fault fault);

// The tests shorten every idle limit of the commands to this, and a stall lasts kStall.
inline constexpr std::chrono::milliseconds kShortIdle{600};
inline constexpr std::chrono::milliseconds kStall{2500};

// The fault-queue rule that puts `fault` once on the next request of `method` to `path` (a
// pattern with "*" allowed). `storage` marks presigned storage URLs, whose errors are XML.
nlohmann::json fault_rule(Fault fault, std::string_view method, std::string_view path,
                          bool storage);

// What one cell of the table expects.
struct Expected {
  bool recovers = true;
  int exitCode = 0;  // of the faulted run; 0 when it recovers
  // When it does not recover: the whole "error: " text, a POSIX extended regular expression.
  std::string_view error;
};
inline constexpr Expected R{};  // recovers with the exact result
constexpr Expected E(int exitCode, std::string_view error) {
  return {false, exitCode, error};
}

enum class Command : std::uint8_t { Push, Get, Incoming, Watch };

// One row: a kind of request and what each fault of kAllFaults (in that order) must lead to.
struct FaultRow {
  std::string_view request;  // a name usable in a test name, e.g. "StoragePutPart"
  Command command;
  std::array<Expected, kFaultCount> expected;
};

struct FaultCase {
  const FaultRow* row;
  Fault fault;
  const Expected& expected() const;
};

// The fixture: each command's driver is a member defined in that command's own source file.
class FaultMatrix : public api::testing::ServiceTest,
                    public ::testing::WithParamInterface<FaultCase> {
 protected:
  void run_push_case(const FaultCase& c);
  void run_get_case(const FaultCase& c);
  void run_incoming_case(const FaultCase& c);
  void run_watch_case(const FaultCase& c);

  // Signs `api` in through the link flow, as a user who approved the link in the browser.
  bool sign_in_with_link(const std::shared_ptr<api::ApiClient>& api);
};

}  // namespace tovrel::faults
