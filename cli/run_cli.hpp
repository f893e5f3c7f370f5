#pragma once
// The asynchronous main of the program.

#include <expected>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

// Runs the chosen command; completes with its exit code (0, 1 or 130) or the error that
// run_program prints as the "error: " line.
async::Task<std::expected<int, CommandError>> run_cli(Cli cli);

}  // namespace tovrel::cli
