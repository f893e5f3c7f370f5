#pragma once
// The local test service (tests/fake_service) for the API client tests: started once per test
// program, reset before each test, driven through its control API.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/async/runtime.hpp"
#include "core/config/config_dir.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/net/http_client.hpp"
#include "tests/unit/core/platform/temp_dir.hpp"

namespace tovrel::api::testing {

class FakeServiceProcess {
 public:
  FakeServiceProcess() {
    const char* root = std::getenv("TOVREL_SOURCE_DIR");
    const std::string cwd = root != nullptr ? root : ".";
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {"python3", "-m", "tests.fake_service", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The service ends with this process, even when the
      // test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent || dup2(out_pipe[1], 1) < 0 || chdir(cwd.c_str()) != 0) {
        _exit(127);
      }
      close(out_pipe[0]);
      close(out_pipe[1]);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    char c = 0;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') {
      url_.push_back(c);
    }
    close(out_pipe[0]);
    if (!url_.starts_with("http://")) {
      throw std::runtime_error("the test service did not start: " + url_);
    }
  }
  ~FakeServiceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

inline FakeServiceProcess& shared_service() {
  static FakeServiceProcess process;
  return process;
}

// A runtime, the service reset to its start state, and clients against it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_http_ = std::make_unique<net::HttpClient>(rt_.executor());
    control("POST", "/reset");
  }
  void TearDown() override { control_http_.reset(); }

  const std::string& url() const { return shared_service().url(); }

  // A control call; the reply keeps its keys in the order the service wrote them.
  nlohmann::ordered_json control(std::string method, std::string path,
                                 const nlohmann::json& body = nullptr) {
    auto [status, text] = control_text(method, path, body);
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << path << ": " << text;
    EXPECT_EQ(status, 200) << path << ": " << text;
    return parsed;
  }

  // A control call's status and body as sent, for replies that are not JSON.
  std::pair<int, std::string> control_text(const std::string& method, const std::string& path,
                                           const nlohmann::json& body = nullptr) {
    net::HttpRequest request;
    request.method = method == "GET" ? net::HttpMethod::Get : net::HttpMethod::Post;
    request.url = url() + "/__control" + path;
    if (!body.is_null()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.dump();
    }
    auto exchange = control_http_->start(std::move(request));
    auto text = rt_.block_on([](net::HttpExchange& ex) -> async::Task<std::string> {
      if (auto head = co_await ex.wait_response(); !head) {
        co_return std::string();
      }
      std::string out;
      for (;;) {
        auto chunk = co_await ex.next_chunk();
        if (!chunk || !*chunk) {
          co_return out;
        }
        out += **chunk;
      }
    }(exchange));
    return {exchange.status(), std::move(text)};
  }

  // The request log entries for one method ("*": any) and path (pattern with "*" allowed).
  nlohmann::ordered_json requests(std::string_view method, std::string_view path) {
    // The log matches the method exactly, so "any" is asked for by leaving it out.
    const std::string by_method = method == "*" ? "" : "method=" + std::string(method) + "&";
    return control("GET", "/log?" + by_method + "path=" + std::string(path))["entries"];
  }

  void queue_fault(nlohmann::json fault) { control("POST", "/faults", fault); }

  // Lets every held request go and waits until the service has answered each one, so that none
  // is served only after the next test's reset. Each is followed by its sequence number: a hold
  // answered earlier in the test does not stand in for one still on its way, and a request held
  // while this runs is let go and waited for too. Holds let go before the call (by name) and
  // still unanswered are left to their test.
  void release_held() {
    const auto unanswered_holds = [this] {
      std::set<std::int64_t> out;
      for (const auto& entry : requests("*", "*")) {
        if (entry["fault"] == "hold" && entry["status"].is_null()) {
          out.insert(entry["seq"].get<std::int64_t>());
        }
      }
      return out;
    };
    const std::set<std::int64_t> let_go_before = unanswered_holds();
    std::set<std::int64_t> waiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto held = control("GET", "/held")["held"];
      for (const auto& hold : held) {
        waiting.insert(hold["seq"].get<std::int64_t>());
      }
      control("POST", "/release", nlohmann::json::object());
      for (const auto& entry : requests("*", "*")) {
        const auto seq = entry["seq"].get<std::int64_t>();
        if (!entry["status"].is_null()) {
          waiting.erase(seq);
        } else if (entry["fault"] == "hold" && !let_go_before.contains(seq)) {
          waiting.insert(seq);
        }
      }
      if (waiting.empty() && held.empty()) {
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE()
            << "held requests not answered: "
            << nlohmann::json(std::vector<std::int64_t>(waiting.begin(), waiting.end())).dump();
        return;
      }
      if (!waiting.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // An ApiClient for the service with the given sign-in state.
  std::shared_ptr<ApiClient> client(SessionState session = {}) {
    if (session.serverUrl.empty()) {
      session.serverUrl = url();
    }
    return std::make_shared<ApiClient>(
        limits::normalize_transfer_limits(config::TransferSettings{}),
        std::make_shared<net::HttpClient>(rt_.executor()),
        std::make_shared<const config::AuthStore>(dir_.path(), credential_service_,
                                                  /*credential_store_enabled=*/false),
        std::move(session));
  }

  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::filesystem::path config_dir() const { return dir_.path(); }

  tovrel::testing::TempDir dir_;
  std::string credential_service_ = "com.tovrel.cli.unit-api";
  async::Runtime rt_;
  std::unique_ptr<net::HttpClient> control_http_;
};

}  // namespace tovrel::api::testing
