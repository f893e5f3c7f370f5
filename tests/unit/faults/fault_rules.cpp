/*
 * Builds the rules that the local service's fault queue takes, one kind per Fault, along with each
 * fault's test-name text, the lookup of a case's expected cell and the fixture's link sign-in.
 * fault_rule takes rule_of's body for the fault and adds the method, path and a count of one. That
 * body is either a canned error status, written as XML for storage or as the service's JSON
 * otherwise, or a close, cut, short, long, delay or non-JSON reply rule.
 */
#include <string>

#include "core/api/auth_calls.hpp"
#include "tests/unit/faults/fault_matrix.hpp"

namespace tovrel::faults {
namespace {

constexpr std::uint64_t kOverServiceCap = 67108864 + 1;  // one byte past the 64 MiB reply cap

// Storage's form of an error: an Error root holding Code and Message elements.
std::string xml_error(std::string_view code, std::string_view message) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  body += code;
  body += "</Code><Message>";
  body += message;
  body += "</Message></Error>";
  return body;
}

// A canned error answer: XML from storage, the service's JSON otherwise.
nlohmann::json canned(int status, std::string_view code, std::string_view message, bool storage) {
  // Every canned error is a "status" rule. Storage gets it as raw text with an XML content type,
  // and the service gets it as a JSON object of code and message.
  nlohmann::json rule = {{"kind", "status"}, {"status", status}};
  if (storage) {
    rule["bodyText"] = xml_error(code, message);
    rule["headers"] = {{"Content-Type", "application/xml"}};
  } else {
    rule["body"] = {{"code", code}, {"message", message}};
  }
  return rule;
}

nlohmann::json rule_of(Fault fault, bool storage) {
  switch (fault) {
    case Fault::Status500:
      return canned(500, "InternalError", "Something went wrong.", storage);
    case Fault::Status503RetryAfter: {
      auto rule = canned(503, "SlowDown", "Please retry.", storage);
      rule["retryAfter"] = 1;
      return rule;
    }
    case Fault::Status429:
      return canned(429, "RATE_LIMITED", "Too many requests.", storage);
    case Fault::Unauthorized401Once:
      return canned(401, "SIGN_IN_REQUIRED", "The access token has expired.", storage);
    case Fault::Expired403:
      return canned(403, "AccessDenied", "Request has expired", storage);
    case Fault::DropBeforeReply:
      return {{"kind", "close"}};
    case Fault::DropMidBody:
      return {{"kind", "cut"}, {"cutAfter", 3}};
    case Fault::TruncatedBody:
      return {{"kind", "short"}, {"deltaBytes", 3}};
    case Fault::OverlongBody:
      // Storage replies get one extra byte. Service replies get kOverServiceCap extra bytes, which
      // the table's rows expect to fail with "server response body exceeds 67108864 bytes".
      return {{"kind", "long"}, {"deltaBytes", storage ? 1 : kOverServiceCap}};
    case Fault::NotJson:
      // An HTML body on a 200. Some table cells expect this exact text quoted after "body:" in the
      // error.
      return {{"kind", "status"},
              {"status", 200},
              {"bodyText", "<html><body>502 Bad Gateway</body></html>"},
              {"headers", {{"Content-Type", "text/html"}}}};
    case Fault::Stall:
      // The stall is 2500 ms, over four times the 600 ms idle limit that the tests set, so an idle
      // timer always fires first.
      return {{"kind", "delay"}, {"delayMs", kStall.count()}};
  }
  return nullptr;
}

}  // namespace

// These names go into gtest test names, so each one is unique and made only of letters and digits.
std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::Status500:
      return "Status500";
    case Fault::Status503RetryAfter:
      return "Status503RetryAfter";
    case Fault::Status429:
      return "Status429";
    case Fault::Unauthorized401Once:
      return "Unauthorized401Once";
    case Fault::Expired403:
      return "Expired403";
    case Fault::DropBeforeReply:
      return "DropBeforeReply";
    case Fault::DropMidBody:
      return "DropMidBody";
    case Fault::TruncatedBody:
      return "TruncatedBody";
    case Fault::OverlongBody:
      return "OverlongBody";
    case Fault::NotJson:
      return "NotJson";
    case Fault::Stall:
      return "Stall";
  }
  return "Unknown";
}

nlohmann::json fault_rule(Fault fault, std::string_view method, std::string_view path,
                          bool storage) {
  nlohmann::json rule = rule_of(fault, storage);
  rule["method"] = std::string(method);
  rule["path"] = std::string(path);
  // Only one hit per rule. The drivers check afterwards that the fault queue is empty, so a rule
  // that never matched fails the case.
  rule["times"] = 1;
  return rule;
}

// Asks the local service for a pending sign-in and approves its code, as the browser would. Then
// the link log-in runs with the pending token, and the method is true when that call yields a
// value.
bool FaultMatrix::sign_in_with_link(const std::shared_ptr<api::ApiClient>& api) {
  const auto pending = control("POST", "/signin/new", nlohmann::json::object());
  control("POST", "/signin/approve", {{"code", pending["code"]}});
  return run(api::log_in_with_link(api, pending["pendingToken"].get<std::string>())).has_value();
}

// Finds the column by the fault's position in kAllFaults, because each row's expected follows that
// order. For example, Stall is at index 10, so it reads row->expected[10].
const Expected& FaultCase::expected() const {
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    if (kAllFaults[i] == fault) {
      return row->expected[i];
    }
  }
  return row->expected[0];
}

}  // namespace tovrel::faults
