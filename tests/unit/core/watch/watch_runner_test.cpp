#include "core/watch/watch_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/request_pipeline.hpp"
#include "core/watch/upload_loop.hpp"
#include "tests/unit/core/watch/watch_fixture.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UploadLinkCheck, AcceptsOnlyTheServersOriginAndAnUploadPath) {
  struct Case {
    std::string link;
    std::string server;
    std::optional<std::string> error;  // none: the token comes back
  };
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"https://s.example/u/" + kToken, "https://s.example", std::nullopt},
      {"https://s.example/u/" + upper, "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken + "?from=mail#x", "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken, "https://s.example:443", std::nullopt},
      {"HTTPS://S.EXAMPLE:443/u/" + kToken, "https://s.example", std::nullopt},
      {"https://s.example/u/" + kToken + "/", "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken.substr(1), "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken + "0", "https://s.example", "Invalid upload link."},
      {"https://s.example/u/" + kToken.substr(1) + "g", "https://s.example",
       "Invalid upload link."},
      {"https://s.example/x/" + kToken, "https://s.example", "Invalid upload link."},
      {"https://s.example/u/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"https://:443/u/" + kToken, "https://s.example", "Invalid upload link."},
      {"http://s.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://s.example:8443/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://t.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"ftp://s.example/u/" + kToken, "https://s.example",
       "The upload link must belong to the selected server."},
      {"mailto:x@s.example", "https://s.example",
       "The upload link must belong to the selected server."},
      {"https://s.example/u/" + kToken, "nonsense", "missing URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " against " + c.server);
    Result<std::string> token = check_upload_link(c.link, c.server);
    if (!c.error) {
      ASSERT_TRUE(token) << token.error().text;
      EXPECT_EQ(*token, c.link.substr(c.link.find("/u/") + 3, 48));
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), CoreError::other(*c.error));
    }
  }
}

TEST(WatchSessionResult, ALostSessionWinsThenTheLoopsErrorThenTheClose) {
  const VoidResult ok;
  const VoidResult loop_failed = fail(CoreError::api(400, "BAD", "bad"));
  const VoidResult close_failed = fail(CoreError::network("reset"));
  const VoidResult url_changed = fail(CoreError::unauthenticated());
  const VoidResult lost = fail(CoreError::other(std::string(kWatchSessionLost)));
  struct Case {
    bool lost;
    VoidResult loop;
    VoidResult close;
    VoidResult result;
  };
  const std::vector<Case> cases = {
      {true, loop_failed, close_failed, lost},
      {true, ok, ok, lost},
      {false, loop_failed, close_failed, loop_failed},
      {false, loop_failed, ok, loop_failed},
      {false, ok, close_failed, close_failed},
      {false, ok, url_changed, url_changed},
      {false, ok, ok, ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch_session_result(c.lost, c.loop, c.close), c.result);
  }
}

class WatchRunnerTest : public testing::WatchTest {
 protected:
  std::future<void> start(WatchJob j) {
    return boost::asio::co_spawn(rt_.executor(), run_watch_command(std::move(j), timing_),
                                 boost::asio::use_future);
  }

  // The final event, after the run has ended.
  progress::ProgressEvent finish(std::future<void>& running, std::chrono::seconds limit = 10s) {
    EXPECT_EQ(running.wait_for(limit), std::future_status::ready);
    running.get();
    const auto events = sink_->events();
    EXPECT_FALSE(events.empty());
    return events.empty() ? progress::ProgressEvent{} : events.back();
  }

  static void expect_done(const progress::ProgressEvent& e) {
    EXPECT_EQ(e.taskId, "watch");
    EXPECT_EQ(e.kind, "upload");
    EXPECT_EQ(e.phase, "done");
    EXPECT_EQ(e.error, std::nullopt);
  }

  static void expect_error(const progress::ProgressEvent& e, const std::string& text) {
    EXPECT_EQ(e.taskId, "watch");
    EXPECT_EQ(e.kind, "upload");
    EXPECT_EQ(e.phase, "error");
    EXPECT_EQ(e.error, text);
  }

  std::string only_transfer() {
    const auto all = sessions();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    return all.empty() ? std::string() : all[0]["transferId"].get<std::string>();
  }

  std::size_t closes(const std::string& transfer_id) {
    std::size_t n = 0;
    const auto logged = requests("POST", joined("/api/transfers/", transfer_id, "/session"));
    for (const auto& entry : logged) {
      n += entry["body"]["action"] == "close" ? 1 : 0;
    }
    return n;
  }

  std::filesystem::path uploads_folder() const { return config_dir() / "watch-uploads"; }
};

TEST_F(WatchRunnerTest, UploadsEachSettledFileOnceAndClosesTheSessionOnAStop) {
  write("a.txt", "alpha");
  write("sub/b.txt", "bravo");
  auto running = start(job());
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const std::string transfer = only_transfer();
  ASSERT_TRUE(eventually([&] { return stored_names(transfer).size() == 2; }));

  // A few more passes change nothing.
  std::this_thread::sleep_for(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop_.set();
  expect_done(finish(running));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);

  EXPECT_EQ(stored_names(transfer), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(closes(transfer), 1u);
  const auto actions = sessions()[0]["actions"];
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back()["action"], "close");
  EXPECT_EQ(actions.back()["token"], "current");
  EXPECT_EQ(sessions()[0]["status"], "closed");
  // The link route sends no Authorization.
  const auto opened = requests("POST", joined("/api/u/", link_token_));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["auth"], nullptr);
  // Nothing of the batches is left, and what there was stayed private.
  struct stat st {};
  ASSERT_EQ(::stat(uploads_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(uploads_folder()));
  const auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "watching");
  EXPECT_EQ(events.front().destDir, std::filesystem::canonical(folder_).string());
  EXPECT_EQ(control("GET", "/violations")["violations"].size(), 0u)
      << control("GET", "/violations").dump();
}

}  // namespace
}  // namespace tovrel::watch
