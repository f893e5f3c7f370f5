#pragma once
// The command line's words: the program's about texts, its nine commands and every argument of
// each. An option is one row of its command's table; the parser glue and the help printer read
// the rows and know no option by name.

#include <cstdint>
#include <span>
#include <string_view>

namespace tovrel::cli {

inline constexpr std::string_view kProgram = "tovrel";
inline constexpr std::string_view kAbout = "Send anything, anywhere, absurdly fast.";
inline constexpr std::string_view kLongAbout =
    "Push files or get a tovrel link from the terminal. Sending needs `tovrel login`; public links "
    "download without signing in.";

enum class ArgKind { Flag, Text, U32, TextList };

// One argument of a command. Its id names the record field that receives its value.
struct ArgDef {
  std::string_view id;
  std::string_view long_name;  // without "--"; empty for a positional argument
  char short_name = 0;
  std::string_view value_name;  // empty for a flag
  ArgKind kind = ArgKind::Text;
  bool required = false;
  std::uint32_t min = 0;  // U32 only: the inclusive range
  std::uint32_t max = 0;
  std::string_view default_text;  // read through the same value type when the option is absent
  std::string_view requires_id;   // may be given only together with this argument
  std::string_view conflicts_id;  // must not be given together with this argument
  std::string_view help;          // may be empty
};

struct CommandDef {
  std::string_view name;
  std::string_view alias;  // visible alias, may be empty
  std::string_view about;
  std::span<const ArgDef> args;
};

// The top command "tovrel" with its global --server.
const CommandDef& top_command();
// The nine commands, in the order help lists them.
std::span<const CommandDef> commands();

}  // namespace tovrel::cli
