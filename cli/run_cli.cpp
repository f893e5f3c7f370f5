#include "cli/run_cli.hpp"

namespace tovrel::cli {

// Stands in until the commands are dispatched.
async::Task<std::expected<int, CommandError>> run_cli([[maybe_unused]] Cli cli) {
  co_return std::unexpected(CommandError("this command is not available yet"));
}

}  // namespace tovrel::cli
