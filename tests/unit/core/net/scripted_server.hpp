/*
 * Runs a Python test server as a child process for the lifetime of one object. The constructor
 * connects the child's stdout to a pipe, requires the first line to be "PORT n", and keeps the
 * write end of the child's stdin. The destructor closes that stdin, sends SIGTERM and waits for
 * the child. origin and url build addresses from the bind host and the reported port.
 */
#pragma once
// Test fixture helper: runs scripted_server.py on a free port for the duration of a test suite.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovrel::net::testing {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::string bind = "127.0.0.1", std::vector<std::string> extra = {})
      : host_(bind) {
    // The script is found under TOVREL_SOURCE_DIR when that is set, and otherwise relative to the
    // current directory.
    const char* root = std::getenv("TOVREL_SOURCE_DIR");
    const std::string script =
        std::string(root != nullptr ? root : ".") + "/tests/unit/core/net/scripted_server.py";
    int out_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout feeds the pipe the parent reads and stdin comes from the pipe the
    // parent writes. The parent's ends are closed there so the child does not hold them open.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    std::vector<std::string> args = {"python3", script, "--bind", bind};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings owned by args, so args must outlive the spawn call.
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    posix_spawn_file_actions_destroy(&actions);
    // Without closing these copies, the read below would never see end of file if the child died
    // before writing its line.
    close(out_pipe[1]);
    close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline, so nothing after the port line is
    // consumed. A child that exits early leaves a partial or empty line.
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    close(out_pipe[0]);
    if (!line.starts_with("PORT ")) {
      throw std::runtime_error("scripted server did not start: " + line);
    }
    // For "PORT 8123", parsing from offset 5 gives 8123.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }

  ~ScriptedServer() {
    close(stdin_fd_);
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocking here until the child has exited leaves no unreaped process behind.
    waitpid(pid_, &status, 0);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  std::string host_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tovrel::net::testing
