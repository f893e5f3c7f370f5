#pragma once
// A Pro account with an upload link on the local service, a folder to watch, and short waits:
// what the tests of the watch session and of its upload loop start from.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/progress/progress_sink.hpp"
#include "core/watch/watch_job.hpp"
#include "tests/unit/core/api/fake_service.hpp"

namespace tovrel::watch::testing {

using namespace std::chrono_literals;

// Every event; an optional hook sees each one as it comes.
class EventLog : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent& event) override {
    std::function<void(const progress::ProgressEvent&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      hook = hook_;
    }
    if (hook) {
      hook(event);
    }
  }
  std::vector<progress::ProgressEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void on_event(std::function<void(const progress::ProgressEvent&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<progress::ProgressEvent> events_;
  std::function<void(const progress::ProgressEvent&)> hook_;
};

class WatchTest : public api::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    seed_link();
    api_ = client();
    folder_ = config_dir() / "watched";
    std::filesystem::create_directories(folder_);
    timing_.after_pass = 50ms;
    timing_.batch_retry = 50ms;
    timing_.close_limit = 2s;
  }

  void TearDown() override {
    control("POST", "/faults/clear", nlohmann::json::object());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!control("GET", "/held")["held"].empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ServiceTest::TearDown();
  }

  // A Pro account and its upload link.
  void seed_link() {
    control("POST", "/account", {{"plan", "pro"}});
    link_token_ =
        control("POST", "/upload-links", {{"title", "Inbox"}})["token"].get<std::string>();
  }

  std::string upload_link() const {
    std::string out = url();
    out += "/u/";
    out += link_token_;
    return out;
  }

  // "{a}{b}{c}", built by appending (the optimiser misreads chained concatenations).
  static std::string joined(std::string_view a, std::string_view b, std::string_view c = "") {
    std::string out(a);
    out += b;
    out += c;
    return out;
  }

  void write(const std::string& relative, const std::string& content) {
    const auto path = folder_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  WatchJob job() {
    WatchJob j;
    j.taskId = "watch";
    j.folder = folder_.string();
    j.uploadLink = upload_link();
    j.sink = sink_;
    j.apiClient = api_;
    j.stopFlag = stop_;
    return j;
  }

  // The watch transfers on the service.
  nlohmann::ordered_json sessions() { return control("GET", "/watch-sessions")["sessions"]; }

  // Names of the complete files of a transfer, once per stored upload.
  std::vector<std::string> stored_names(const std::string& transfer_id) {
    std::vector<std::string> names;
    const auto listed = control("GET", joined("/transfers/", transfer_id, "/files"));
    for (const auto& f : listed["files"]) {
      if (f["complete"] == true) {
        names.push_back(f["name"].get<std::string>());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Polls until `done` holds or 20 s passed.
  bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::size_t held_now() { return control("GET", "/held")["held"].size(); }

  std::string link_token_;
  std::shared_ptr<api::ApiClient> api_;
  std::filesystem::path folder_;
  std::shared_ptr<EventLog> sink_ = std::make_shared<EventLog>();
  StopFlag stop_;
  WatchTiming timing_;
};

}  // namespace tovrel::watch::testing
