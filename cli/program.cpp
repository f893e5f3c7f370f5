#include "cli/program.hpp"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cli/run_cli.hpp"

namespace tovrel::cli {

namespace {

// A closed standard output must fail a write with EPIPE, not kill the process halfway through
// saving its state.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// True when standard output is a pipe or socket whose reading end is closed: the writes failed
// with EPIPE. The write's own errno is long gone by the time the stream is flushed here.
bool reader_gone() {
  pollfd out{.fd = STDOUT_FILENO, .events = 0, .revents = 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

// Ends the process without shutting the runtime down: tasks that still run end with it. Static
// destructors are skipped as well, since worker threads may still be using those objects.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  const bool lost_output = std::cout.bad() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost_output && code == 0) {
    // The command's results never reached their reader; success would be a lie. A reader that
    // stopped reading (`| head`) chose to, so it is not told; a full disk or a device error is.
    if (!reader_gone()) {
      std::fputs("error: could not write to standard output\n", stderr);
    }
    code = 1;
  }
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check; run it here so sanitizer builds still catch leaks.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

int run_program_until_exit(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                           std::optional<async::Runtime>& runtime, const CommandRunner& command) {
  std::expected<Cli, ParseExit> cli = parse_cli(args);
  if (!cli) {
    std::ostream& stream = cli.error().to_stdout ? out : err;
    stream << cli.error().text;
    stream.flush();
    return cli.error().exit_code;
  }

  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    err << "fatal error: could not start the asynchronous runtime: " << e.what() << "\n";
    err.flush();
    std::abort();
  }

  CommandOutcome outcome = runtime->block_on(command(std::move(*cli)));
  if (!outcome) {
    err << outcome.error().line() << "\n";
    err.flush();
    return 1;
  }
  return *outcome;
}

void run_program(int argc, char** argv) {
  ignore_sigpipe();
  const std::vector<std::string> args(argv, argv + argc);
  std::optional<async::Runtime> runtime;
  const int code = run_program_until_exit(args, std::cout, std::cerr, runtime, run_cli);
  end_process(code);
}

}  // namespace tovrel::cli
