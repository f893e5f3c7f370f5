#include "cli/json_progress.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

namespace tovrel::cli {

namespace {

// Whole lines: every sink of the process writes to the same standard output.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Keys in field order; absent optional keys are left out, never null.
std::string ndjson_line(const progress::ProgressEvent& e) {
  nlohmann::ordered_json j;
  j["taskId"] = e.taskId;
  j["kind"] = e.kind;
  j["phase"] = e.phase;
  j["doneBytes"] = e.doneBytes;
  j["totalBytes"] = e.totalBytes;
  j["speedBps"] = e.speedBps;
  if (e.etaSeconds) {
    j["etaSeconds"] = *e.etaSeconds;
  }
  j["fileCount"] = e.fileCount;
  j["filesDone"] = e.filesDone;
  const auto optional_text = [&j](const char* key, const std::optional<std::string>& value) {
    if (value) {
      j[key] = *value;
    }
  };
  optional_text("currentFile", e.currentFile);
  optional_text("link", e.link);
  optional_text("slug", e.slug);
  optional_text("destDir", e.destDir);
  optional_text("error", e.error);
  // File names need not be UTF-8: ill-formed bytes become U+FFFD rather than losing the line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

JsonProgress::JsonProgress() : JsonProgress(std::cout) {}

JsonProgress::JsonProgress(std::ostream& out) : out_(out) {}

void JsonProgress::emit(const progress::ProgressEvent& event) {
  std::string line = ndjson_line(event);
  line += '\n';
  {
    std::lock_guard lock(output_mutex());
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  }
  if (progress::is_final_phase(event.phase)) {
    progress::ProgressEvent copy = event;
    std::lock_guard lock(mutex_);
    final_ = std::move(copy);
  }
}

std::optional<progress::ProgressEvent> JsonProgress::final_event() const {
  std::lock_guard lock(mutex_);
  return final_;
}

std::optional<progress::ProgressEvent> json_final_event(const JsonProgress& sink) {
  return sink.final_event();
}

}  // namespace tovrel::cli
