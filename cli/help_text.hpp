#pragma once
// The help pages and usage lines, printed from the option tables.

#include <string>
#include <string_view>

#include "cli/option_tables.hpp"

namespace tovrel::cli {

// How an argument is shown in help and in error messages: "--output <DIR>", "--json", "<PATH>...".
std::string display(const ArgDef& def);

// "{program} [OPTIONS] <COMMAND>" for the top command, else "{program} push [OPTIONS] <PATH>...".
std::string usage_line(std::string_view program, const CommandDef& command);

// The help page of a command (or of the top command: the short form for -h, the long one for
// --help), ending with its options and the top command's.
std::string help_text(std::string_view program, const CommandDef& command, bool long_form);

}  // namespace tovrel::cli
