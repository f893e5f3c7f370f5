#include "cli/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/base/unicode.hpp"

extern char** environ;

namespace tovrel::cli {

namespace {

std::string browser_program() {
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && !trim_white_space(browser).empty()) {
    return browser;
  }
  return "xdg-open";
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_ && posix_spawnattr_init(&attrs_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      ok_ = false;
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (ok_) {
      posix_spawnattr_destroy(&attrs_);
      posix_spawn_file_actions_destroy(&actions_);
    }
  }

  bool prepare() {
    if (!ok_) {
      return false;
    }
    // The browser needs none of our streams or descriptors; a browser that writes to the terminal
    // would garble the sign-in instructions.
    bool good = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    // The program ignores SIGPIPE; the browser gets the default back, an empty signal mask and a
    // session of its own.
    sigset_t defaults;
    sigset_t mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&mask);
    good = good && posix_spawnattr_setsigdefault(&attrs_, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&attrs_, &mask) == 0 &&
           posix_spawnattr_setflags(
               &attrs_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID) == 0;
    return good;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attrs() const { return &attrs_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attrs_{};
};

}  // namespace

bool open_in_browser(const std::string& url) {
  std::string program = browser_program();
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};

  SpawnSetup setup;
  if (!setup.prepare()) {
    return false;
  }
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attrs(), argv, environ) != 0) {
    return false;
  }
  // Reaped off the command's path, whenever the launcher ends; the process may end first.
  async::Runtime::current().post_blocking([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

}  // namespace tovrel::cli
