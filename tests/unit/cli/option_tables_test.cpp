#include "cli/option_tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "cli/help_text.hpp"

namespace tovrel::cli {
namespace {

const ArgDef* find(const CommandDef& command, std::string_view id) {
  for (const ArgDef& arg : command.args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// A row added with a typo or a clash would only show up as a crash or a silently shadowed option
// when someone types that command: every row is checked here instead.
TEST(OptionTables, EveryRowIsConsistentWithItsCommand) {
  const CommandDef& top = top_command();
  std::set<std::string_view> command_names;
  for (const CommandDef& command : commands()) {
    SCOPED_TRACE(std::string(command.name));
    EXPECT_TRUE(command_names.insert(command.name).second);
    if (!command.alias.empty()) {
      EXPECT_TRUE(command_names.insert(command.alias).second);
    }
    EXPECT_FALSE(command.about.empty());

    std::set<std::string_view> ids;
    // Options of the top command are accepted after the command name too, and -h, --help and
    // -V, --version belong to the parser.
    std::set<std::string> names = {"-h", "--help", "-V", "--version"};
    for (const ArgDef& arg : top.args) names.insert("--" + std::string(arg.long_name));
    for (const ArgDef& arg : command.args) {
      SCOPED_TRACE(std::string(arg.id));
      EXPECT_TRUE(ids.insert(arg.id).second);
      if (!arg.long_name.empty()) {
        EXPECT_TRUE(names.insert("--" + std::string(arg.long_name)).second);
      } else {
        EXPECT_FALSE(arg.value_name.empty());  // a positional is shown by its value name
        EXPECT_NE(arg.kind, ArgKind::Flag);
      }
      if (arg.short_name != 0) {
        EXPECT_TRUE(names.insert(std::string("-") + arg.short_name).second);
      }
      EXPECT_EQ(arg.kind == ArgKind::Flag, arg.value_name.empty());
      if (!arg.requires_id.empty()) {
        EXPECT_NE(find(command, arg.requires_id), nullptr);
      }
      if (!arg.conflicts_id.empty()) {
        EXPECT_NE(find(command, arg.conflicts_id), nullptr);
      }
      if (arg.kind == ArgKind::U32) {
        EXPECT_LE(arg.min, arg.max);
      } else {
        EXPECT_EQ(arg.min, 0u);
        EXPECT_EQ(arg.max, 0u);
      }
      if (!arg.default_text.empty()) {
        EXPECT_FALSE(arg.required);
        if (arg.kind == ArgKind::U32) {
          const unsigned long value = std::stoul(std::string(arg.default_text));
          EXPECT_GE(value, arg.min);
          EXPECT_LE(value, arg.max);
        }
      }
    }
  }
  EXPECT_EQ(commands().size(), 9u);
}

TEST(HelpText, DisplayAndUsageLine) {
  const ArgDef flag{.id = "json", .long_name = "json", .kind = ArgKind::Flag};
  const ArgDef option{.id = "output", .long_name = "output", .short_name = 'o', .value_name = "DIR"};
  const ArgDef positional{.id = "link", .value_name = "LINK"};
  const ArgDef list{.id = "paths", .value_name = "PATH", .kind = ArgKind::TextList};
  EXPECT_EQ(display(flag), "--json");
  EXPECT_EQ(display(option), "--output <DIR>");
  EXPECT_EQ(display(positional), "<LINK>");
  EXPECT_EQ(display(list), "<PATH>...");

  EXPECT_EQ(usage_line("tv", top_command()), "tv [OPTIONS] <COMMAND>");
  for (const CommandDef& command : commands()) {
    if (command.name == "push") {
      EXPECT_EQ(usage_line("tv", command), "tv push [OPTIONS] <PATH>...");
    } else if (command.name == "login") {
      EXPECT_EQ(usage_line("tv", command), "tv login [OPTIONS]");
    }
  }
}

}  // namespace
}  // namespace tovrel::cli
