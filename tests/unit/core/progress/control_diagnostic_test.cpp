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

  std::vector<std::string> emit(std::string_view operation, std::chrono::nanoseconds duration,
                                std::uint16_t status) {
    std::vector<std::string> lines;
    emit_control_diagnostic(operation, duration, status,
                            [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
};

std::string line(std::uint64_t ms, std::string_view operation, int status) {
  return R"({"durationMs":)" + std::to_string(ms) + R"(,"operation":")" + std::string(operation) +
         R"(","status":)" + std::to_string(status) +
         R"(,"type":"tovrel-control-diagnostic","version":1})" + "\n";
}

TEST_F(ControlDiagnosticTest, LineByteForByte) {
  EXPECT_EQ(emit("finalize", 1500ms, 200), std::vector<std::string>{line(1500, "finalize", 200)});
  EXPECT_EQ(emit("init", 999999ns, 429), std::vector<std::string>{line(0, "init", 429)});
}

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

TEST_F(ControlDiagnosticTest, NothingUnlessExactlyOne) {
  for (const char* value : {"", "0", "01", "true", " 1", "1\n"}) {
    ::setenv("TOVREL_UPLOAD_DIAGNOSTICS", value, 1);
    EXPECT_TRUE(emit("init", 1ms, 200).empty()) << value;
  }
  ::unsetenv("TOVREL_UPLOAD_DIAGNOSTICS");
  EXPECT_TRUE(emit("init", 1ms, 200).empty());
}

}  // namespace
}  // namespace tovrel::progress
