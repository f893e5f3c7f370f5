/*
 * Tests the control diagnostic sink, which writes one JSON line per timed API operation when the
 * upload diagnostics variable is exactly 1. The fixture turns the variable on for every test, and
 * emit builds a fresh sink each time, so changing the variable inside a test takes effect on the
 * next call; line builds the exact expected line with keys in alphabetical order.
 */
#include "core/progress/control_diagnostic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tovrel::progress {
namespace {

using namespace std::chrono_literals;

class ControlDiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", "1", 1); }
  void TearDown() override { ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS"); }

  // Collects every line the sink writes, so an empty vector means the sink stayed silent.
  std::vector<std::string> emit(std::string_view operation, std::chrono::nanoseconds duration,
                                std::uint16_t status) {
    // The sink decides from the environment when it is made, as the API client's does.
    std::vector<std::string> lines;
    ControlDiagnosticSink::from_environment([&](std::string_view l) {
      lines.emplace_back(l);
    }).emit(operation, duration, status);
    return lines;
  }
};

std::string line(std::uint64_t ms, std::string_view operation, int status) {
  return R"({"durationMs":)" + std::to_string(ms) + R"(,"operation":")" + std::string(operation) +
         R"(","status":)" + std::to_string(status) +
         R"(,"type":"tovrel-control-diagnostic","version":1})" + "\n";
}

// Durations are cut to whole milliseconds, not rounded: 999999 ns gives 0.
TEST_F(ControlDiagnosticTest, LineByteForByte) {
  EXPECT_EQ(emit("finalize", 1500ms, 200), std::vector<std::string>{line(1500, "finalize", 200)});
  EXPECT_EQ(emit("init", 999999ns, 429), std::vector<std::string>{line(0, "init", 429)});
}

// Only the eight listed operation names are written as given; anything else, including other
// letter case, an empty name or bytes that are not valid text, becomes other.
TEST_F(ControlDiagnosticTest, UnknownOperationsAreOther) {
  struct Row {
    const char* given;
    const char* written;
  };
  for (Row row :
       {Row{"init", "init"}, Row{"files", "files"}, Row{"parts", "parts"}, Row{"status", "status"},
        Row{"refresh", "refresh"}, Row{"complete", "complete"}, Row{"finalize", "finalize"},
        Row{"transfers", "transfers"}, Row{"uploads", "other"}, Row{"me", "other"},
        Row{"Init", "other"}, Row{"", "other"}, Row{"\xff\"", "other"}}) {
    EXPECT_EQ(emit(row.given, 1ms, 200), std::vector<std::string>{line(1, row.written, 200)})
        << row.given;
  }
}

// Any value other than the single character 1, even with a space or newline, leaves the sink off,
// as does an unset variable.
TEST_F(ControlDiagnosticTest, NothingUnlessExactlyOne) {
  for (const char* value : {"", "0", "01", "true", " 1", "1\n"}) {
    ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", value, 1);
    EXPECT_TRUE(emit("init", 1ms, 200).empty()) << value;
  }
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
  EXPECT_TRUE(emit("init", 1ms, 200).empty());
}

// Unsetting the variable after the first sink is made does not turn it off, and a default-built
// sink never writes, so only one line comes out.
TEST_F(ControlDiagnosticTest, TheEnvironmentIsReadOnceWhenTheSinkIsMade) {
  std::vector<std::string> lines;
  const auto on =
      ControlDiagnosticSink::from_environment([&](std::string_view l) { lines.emplace_back(l); });
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
  const auto off =
      ControlDiagnosticSink::from_environment([&](std::string_view l) { lines.emplace_back(l); });
  on.emit("files", 2ms, 201);
  off.emit("files", 2ms, 201);
  ControlDiagnosticSink().emit("files", 2ms, 201);
  EXPECT_TRUE(on.enabled());
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(lines, std::vector<std::string>{line(2, "files", 201)});
}

}  // namespace
}  // namespace tovrel::progress
