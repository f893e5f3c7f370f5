#pragma once
// The command line of the option tables (cli/option_tables.hpp), matched by CLI11, with the glue
// that keeps CLI11 to the program's own rules: usage-error output, flags that take no value,
// "--opt=" with an empty value, decimal-only numbers in a range, and valid UTF-8 arguments.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/option_tables.hpp"
#include "cli/parsed_args.hpp"

namespace tovrel::cli {

struct BuiltCommand;

// What one command level matched. Each getter reads the argument with that id, or returns nothing
// when it holds no value; asking with the getter of another kind than the definition's is a fault
// of the program and stops the process.
class ArgMatches {
 public:
  explicit ArgMatches(const BuiltCommand& command) : command_(&command) {}

  std::optional<std::string> get_text(std::string_view id) const;
  std::optional<bool> get_flag(std::string_view id) const;  // false when absent
  std::optional<std::uint32_t> get_u32(std::string_view id) const;
  std::optional<std::vector<std::string>> get_list(std::string_view id) const;

 private:
  const BuiltCommand* command_;
};

// The top command "tovrel" with its global --server and the nine commands. One tree matches one
// command line.
class CommandTree {
 public:
  CommandTree();  // builds the complete definition
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Matches args (args[0] is the program's path). A help or version request and every usage
  // error end here with the output to print.
  std::expected<void, ParseExit> match(std::span<const std::string> args);

  ArgMatches top_matches() const;
  // The chosen command's name and matches; none when the command line named no command.
  std::optional<std::pair<std::string_view, ArgMatches>> command_matches() const;

  // A usage error, formatted like the parser's own, for the command the line chose (or the top).
  ParseExit usage_error(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::cli
