#pragma once
// What the drivers of the get, incoming and watch rows share: the command's captured outcome and
// output, a sink that lets a driver watch the events of a long command, and the check of one cell.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli_error.hpp"
#include "core/base/crc32.hpp"
#include "core/progress/progress_sink.hpp"
#include "tests/unit/faults/fault_matrix.hpp"

namespace tovrel::faults {

// Saves SIGINT's handling and puts it back: each command starts a Ctrl-C watcher.
class SigintGuard {
 public:
  SigintGuard() { ::sigaction(SIGINT, nullptr, &saved_); }
  ~SigintGuard() { ::sigaction(SIGINT, &saved_, nullptr); }
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;

 private:
  struct sigaction saved_ {};
};

struct Captured {
  std::expected<int, cli::CommandError> outcome;
  std::string out;
  std::string err;
};

// Runs `command` with standard output and error captured.
inline Captured captured(const std::function<std::expected<int, cli::CommandError>()>& command) {
  SigintGuard guard;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::expected<int, cli::CommandError> outcome = command();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(outcome), std::move(out), std::move(err)};
}

inline std::string describe(const std::expected<int, cli::CommandError>& outcome) {
  return outcome ? "exit " + std::to_string(*outcome) : outcome.error().line();
}

// The text a cell's pattern stands for: the cells of these rows are whole sentences whose only
// special characters are escaped, so each "\\x" is the character x itself. (std::regex is kept
// out: GCC 12 warns inside it in the sanitizer build.)
inline std::string literal_of(std::string_view pattern) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      ++i;
    }
    text += pattern[i];
  }
  return text;
}

// A faulted run that did not recover: its exit code and its whole error text, the line of a
// CommandError without its "error: ".
inline void expect_failure(const Captured& got, const Expected& cell) {
  ASSERT_FALSE(got.outcome.has_value()) << "exit " << *got.outcome << "\n" << got.err;
  EXPECT_EQ(cell.exitCode, 1);  // a CommandError always ends the program with 1
  const std::string line = got.outcome.error().line();
  ASSERT_TRUE(line.starts_with("error: ")) << line;
  EXPECT_EQ(line.substr(7), literal_of(cell.error));
}

// Hands every event on and shows it to `watch` first, which may stop the command.
class WatchedSink : public progress::ProgressSink {
 public:
  WatchedSink(std::shared_ptr<progress::ProgressSink> next,
              std::function<void(const progress::ProgressEvent&)> watch)
      : next_(std::move(next)), watch_(std::move(watch)) {}
  void emit(const progress::ProgressEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      watch_(event);
    }
    next_->emit(event);
  }

 private:
  std::shared_ptr<progress::ProgressSink> next_;
  std::mutex mutex_;
  std::function<void(const progress::ProgressEvent&)> watch_;
};

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CRC-32 of a file as the local service writes it: 8 lower-case hexadecimal digits.
inline std::string file_crc(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string buffer(1 << 20, '\0');
  std::uint32_t crc = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return crc32_hex(crc);
}

// Every regular file under `root`, by its path relative to it.
inline std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      names.insert(std::filesystem::relative(entry.path(), root).generic_string());
    }
  }
  return names;
}

// How often each request of `log` was served whole and unfaulted (status 200-299), keyed by its
// path and the given header (for example "Range").
inline std::map<std::string, int> served(const nlohmann::ordered_json& log,
                                         const std::string& header = "") {
  std::map<std::string, int> counts;
  for (const auto& entry : log) {
    const auto& status = entry["status"];
    if (!entry["fault"].is_null() || !status.is_number() || status.get<int>() < 200 ||
        status.get<int>() > 299) {
      continue;
    }
    std::string key = entry["path"].get<std::string>();
    if (!header.empty()) {
      for (const auto& [name, value] : entry["headers"].items()) {
        if (name.size() == header.size() &&
            std::equal(name.begin(), name.end(), header.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            })) {
          key += ' ';
          key += value.get<std::string>();
        }
      }
    }
    ++counts[key];
  }
  return counts;
}

inline void expect_each_served_once(const std::map<std::string, int>& counts) {
  for (const auto& [key, count] : counts) {
    EXPECT_EQ(count, 1) << key << " was served " << count << " times";
  }
}

}  // namespace tovrel::faults
