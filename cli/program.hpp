#pragma once
// The process from start to end: parse the command line, run the command, print the error line,
// end with the exit code.

#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/async/runtime.hpp"

namespace tovrel::cli {

using CommandOutcome = std::expected<int, CommandError>;
using CommandRunner = std::function<async::Task<CommandOutcome>(Cli)>;

// Everything run_program does short of ending the process: parses args (args[0] is the program's
// path) and writes help, version or the usage error; otherwise builds the runtime into `runtime`,
// runs `command` to completion and writes its error line. Returns the exit code. The runtime is
// left to the caller, which may end the process without shutting it down.
int run_program_until_exit(std::span<const std::string> args, std::ostream& out, std::ostream& err,
                           std::optional<async::Runtime>& runtime, const CommandRunner& command);

// The program's entry: runs run_cli and ends the process, never returning.
[[noreturn]] void run_program(int argc, char** argv);

}  // namespace tovrel::cli
