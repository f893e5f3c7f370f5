/*
 * Tests the program entry in two ways. run_program_until_exit is called in process with string
 * streams and an injected CommandRunner, to show that help, version and usage errors finish before
 * the async runtime is built, that the parsed Cli reaches the runner, and how the runner's exit
 * code or CommandError becomes the exit status and the error line. The built tovrel binary beside
 * the test executable is then spawned with standard output on a closed pipe, /dev/full or
 * /dev/null and standard error captured through a temporary file, to check exit statuses 1 and 2
 * and the messages. The binary tests skip when the binary is absent.
 */
#include "cli/program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/run_cli.hpp"

// Handed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace tovrel::cli {
namespace {

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  bool runtime_built = false;
};

// Prepends the program name as argv[0]. The runtime optional starts empty and is filled only when
// the run gets as far as the command, so runtime_built records whether the run got that far.
Ran run(std::vector<std::string> args, const CommandRunner& command) {
  args.insert(args.begin(), "tovrel");
  std::ostringstream out;
  std::ostringstream err;
  std::optional<async::Runtime> runtime;
  Ran r;
  r.code = run_program_until_exit(args, out, err, runtime, command);
  r.out = out.str();
  r.err = err.str();
  r.runtime_built = runtime.has_value();
  return r;
}

CommandRunner returning(CommandOutcome outcome) {
  // The outcome is captured by value, so each call of the runner returns the same exit code or
  // unexpected CommandError.
  return [outcome](Cli) -> async::Task<CommandOutcome> { co_return outcome; };
}

CommandRunner never_called() {
  return [](Cli) -> async::Task<CommandOutcome> {
    ADD_FAILURE() << "the command must not run";
    co_return 0;
  };
}

// No arguments, an unknown command and "--expires 0" are usage errors that exit 2 with text on
// standard error only. --version and "push -h" exit 0 with text on standard output only. None of
// them builds the runtime or reaches the command.
TEST(Program, ParseEndsBeforeAnyRuntimeExists) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
  };
  for (const Case& c :
       {Case{{}, 2, false}, Case{{"--version"}, 0, true}, Case{{"push", "-h"}, 0, true},
        Case{{"bogus"}, 2, false}, Case{{"push", "a", "--expires", "0"}, 2, false}}) {
    Ran r = run(c.args, never_called());
    EXPECT_EQ(r.code, c.code);
    EXPECT_FALSE(r.runtime_built);
    EXPECT_EQ(r.out.empty(), !c.on_stdout);
    EXPECT_EQ(r.err.empty(), c.on_stdout);
  }
  EXPECT_EQ(run({"-V"}, never_called()).out, "tovrel " TOVREL_VERSION "\n");
}

TEST(Program, CommandGetsTheParsedLine) {
  Cli seen;
  Ran r = run({"--server", "http://127.0.0.1:1", "send", "a", "b"},
              [&seen](Cli cli) -> async::Task<CommandOutcome> {
                seen = std::move(cli);
                co_return 0;
              });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.runtime_built);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // "send" parses to PushArgs, and the top-level --server given before the command name is kept in
  // the Cli.
  EXPECT_EQ(seen, (Cli{.server = "http://127.0.0.1:1", .command = PushArgs{.paths = {"a", "b"}}}));
}

TEST(Program, ExitCodeOfTheCommandPassesThroughSilently) {
  for (int code : {0, 1, 130}) {
    Ran r = run({"ls"}, returning(code));
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// with_context wraps from the outside, so the context added last prints first and each part is
// joined by ": ". Any error exits 1 and writes nothing to standard output.
TEST(Program, ErrorLineShowsTheContextAddedLastFirst) {
  struct Case {
    CommandError error;
    std::string line;
  };
  const Case cases[] = {
      {CommandError("not signed in"), "error: not signed in\n"},
      {CommandError("Permission denied").with_context("could not read the given paths"),
       "error: could not read the given paths: Permission denied\n"},
      {CommandError("root").with_context("first").with_context("second"),
       "error: second: first: root\n"},
  };
  for (const Case& c : cases) {
    Ran r = run({"ls"}, returning(std::unexpected(c.error)));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
}

// The program binary sits beside this test program in the build folder.
std::string program_path() {
  // readlink does not add a terminating zero, so one byte is held back and the returned length
  // builds the string. A failure gives an empty path, which the exists checks below treat as not
  // built.
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() /
          "tovrel")
      .string();
}

struct Exited {
  int status = 0;
  std::string err;
};

// Runs the program with standard output on `out_fd` and standard error captured.
Exited run_binary(const std::vector<std::string>& args, int out_fd) {
  const std::string program = program_path();
  // An unnamed temporary file takes the child's standard error and is read back once the child has
  // exited.
  std::FILE* err_file = std::tmpfile();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions apply only in the child, so this process's own streams stay as they were.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err_file), STDERR_FILENO);
  pid_t pid = 0;
  Exited result;
  // If the spawn fails, status stays 0, which reads as exit status 0 and makes the exit-code
  // checks fail.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &result.status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so the
  // offset sits at the end of the written text until it is rewound.
  std::rewind(err_file);
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), err_file)) > 0)
    result.err.append(buffer, got);
  std::fclose(err_file);
  return result;
}

TEST(ProgramBinary, ClosedStandardOutputFailsInsteadOfKillingTheProcess) {
  if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "tovrel is not built";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end is closed before the spawn, so every write by the child fails from the start.
  close(fds[0]);  // nobody will read: a write gets EPIPE, or SIGPIPE when it is not ignored
  Exited r = run_binary({"--help"}, fds[1]);
  close(fds[1]);
  // The binary must notice the failed write and exit normally with status 1, not be ended by
  // SIGPIPE.
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // A reader that stopped reading (`tovrel ls | head -1`) is not told off.
  EXPECT_EQ(r.err, "");
}

TEST(ProgramBinary, StandardOutputThatCannotBeWrittenIsReported) {
  if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "tovrel is not built";
  // Every write to /dev/full fails with ENOSPC, a write error that, unlike a closed reader, is
  // reported on standard error.
  const int full_fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(full_fd, 0);
  Exited r = run_binary({"--help"}, full_fd);
  close(full_fd);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.err, "error: could not write to standard output\n");
}

TEST(ProgramBinary, UsageErrorExitsWith2) {
  if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "tovrel is not built";
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  // No arguments is a usage error; only the first line of the help text on standard error is
  // compared.
  Exited r = run_binary({}, null_fd);
  close(null_fd);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Send anything, anywhere, absurdly fast.");
}

}  // namespace
}  // namespace tovrel::cli
