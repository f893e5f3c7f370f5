/*
 * Drives parse_cli with argument vectors and checks one of two outcomes: an accepted line yields a
 * Cli record compared whole, and anything else yields a ParseExit carrying an exit code, a
 * stdout-or-stderr choice and the exact text to print. Help and version come back on that refused
 * side too, with code 0 on standard output, while usage errors use code 2 on standard error. Two
 * parameterized suites cover accepted and refused lines, named by case_name through args_name and
 * printed by PrintTo. Plain tests then cover the help screens, the version, program naming, and
 * the CommandTree getters that parse_cli sits on.
 */
#include "cli/command_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parsed_args.hpp"

namespace tovrel::cli {
namespace {

// The first element is read as the program path, not as an argument. Help and usage text name the
// program by its file name, so every line built here prints "tovrel".
std::vector<std::string> line(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/tovrel");
  return args;
}

// With no newline, find returns npos and substr clamps to the end, so the whole text comes back.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A test name that can be selected by pattern: the arguments with every run of other characters
// than ASCII letters and digits as one "_", then the case's index, which keeps names unique.
std::string case_name(const std::vector<std::string>& args, std::size_t index) {
  std::string name;
  for (const std::string& arg : args) {
    // The separator put in before each argument also keeps name non-empty, so name.back() below is
    // always valid.
    name += '_';
    for (const char c : arg) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (word) {
        name += c;
      } else if (name.back() != '_') {
        name += '_';
      }
    }
    // An argument made only of other characters, such as "--", leaves just its separator, which is
    // removed here, so it adds nothing to the name.
    if (name.back() == '_') name.pop_back();
  }
  // Example: {"push", "--expires=1440"} at index 5 builds "_push_expires_1440", loses the leading
  // "_" and becomes "push_expires_1440_5". With no arguments at all, index 0 gives "none_0".
  return (name.empty() ? std::string("none") : name.substr(name.front() == '_' ? 1 : 0)) + "_" +
         std::to_string(index);
}

// Used as the name generator of both suites, so each instantiated test is listed by its command
// line rather than by a bare number.
template <typename Case>
std::string args_name(const testing::TestParamInfo<Case>& info) {
  return case_name(info.param.args, info.index);
}

// Test listings and failure messages show the command line, not the bytes of the case.
void print_args(const std::vector<std::string>& args, std::ostream* os) {
  *os << "tovrel";
  // PrintToString puts each argument in quotes, so an empty argument or one holding a space still
  // shows where it starts and ends.
  for (const std::string& arg : args) *os << ' ' << testing::PrintToString(arg);
}

struct ParseCase {
  std::vector<std::string> args;
  // Compared whole with EXPECT_EQ, so every field a case leaves out must equal its default after
  // parsing, for example a missing --disconnect-grace must still give 300.
  Cli expected;
};

// Declared in the case type's own namespace so googletest finds it by argument-dependent lookup
// and prints the command line instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  print_args(c.args, os);
}

class ParsesInto : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsesInto, Records) {
  const ParseCase& c = GetParam();
  auto cli = parse_cli(line(c.args));
  // A refused line fails the test at once, showing the text the parser would have printed.
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(*cli, c.expected);
}

// Besides the commented groups, these cases cover both ends of --expires (1 and 1440), the
// "--opt=value" form, a short option with its value attached ("-od"), and option order mixed
// freely with positionals.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParsesInto,
    testing::Values(
        ParseCase{{"login"}, Cli{.command = Login{}}},
        ParseCase{{"logout"}, Cli{.command = Logout{}}},
        // The alias selects push; paths keep their order, everything else is absent.
        ParseCase{{"send", "b.txt", "a.txt"},
                  Cli{.command = PushArgs{.paths = {"b.txt", "a.txt"}}}},
        ParseCase{{"push", "--dry-run", "--password", "pw", "--title", "T", "--message", "M",
                   "--expires", "72", "--json", "dir"},
                  Cli{.command = PushArgs{.dry_run = true,
                                          .paths = {"dir"},
                                          .password = "pw",
                                          .title = "T",
                                          .message = "M",
                                          .expires = 72,
                                          .json = true}}},
        ParseCase{{"push", "a", "--expires", "1"},
                  Cli{.command = PushArgs{.paths = {"a"}, .expires = 1}}},
        ParseCase{{"push", "a", "--expires=1440"},
                  Cli{.command = PushArgs{.paths = {"a"}, .expires = 1440}}},
        // After the command, command names and option-like names after "--" are paths.
        ParseCase{{"push", "ls", "get"}, Cli{.command = PushArgs{.paths = {"ls", "get"}}}},
        ParseCase{{"push", "a", "--json", "b", "--", "--json", "-x"},
                  Cli{.command = PushArgs{.paths = {"a", "b", "--json", "-x"}, .json = true}}},
        ParseCase{{"push", "a", "-1", "--", "b"},
                  Cli{.command = PushArgs{.paths = {"a", "-1", "b"}}}},
        ParseCase{{"rm", "--", "-id"}, Cli{.command = Rm{.id = "-id"}}},
        // "--title=" is an empty title, not a title taken from the next argument.
        ParseCase{{"push", "--title=", "a"}, Cli{.command = PushArgs{.paths = {"a"}, .title = ""}}},
        ParseCase{{"receive", "https://x/t/abc"},
                  Cli{.command = GetArgs{.link = "https://x/t/abc"}}},
        ParseCase{{"get", "abc", "-o", "out", "--password", "pw", "--json"},
                  Cli{.command =
                          GetArgs{.link = "abc", .output = "out", .password = "pw", .json = true}}},
        ParseCase{{"get", "--when-ready", "-o", "out", "abc"},
                  Cli{.command = GetArgs{.when_ready = true, .link = "abc", .output = "out"}}},
        ParseCase{{"watch", "f"},
                  Cli{.command = WatchArgs{.folder = "f", .disconnect_grace = 300}}},
        ParseCase{{"watch", "f", "--title", "T", "--upload-link", "U", "--password", "P",
                   "--disconnect-grace", "60", "--json"},
                  Cli{.command = WatchArgs{.folder = "f",
                                           .title = "T",
                                           .upload_link = "U",
                                           .password = "P",
                                           .disconnect_grace = 60,
                                           .json = true}}},
        ParseCase{{"watch", "--disconnect-grace", "900", "f"},
                  Cli{.command = WatchArgs{.folder = "f", .disconnect_grace = 900}}},
        ParseCase{{"incoming"}, Cli{.command = Incoming{}}},
        ParseCase{{"incoming", "-o", "d", "--json"},
                  Cli{.command = Incoming{.output = "d", .json = true}}},
        ParseCase{{"incoming", "--output", "d"}, Cli{.command = Incoming{.output = "d"}}},
        ParseCase{{"incoming", "--output=d"}, Cli{.command = Incoming{.output = "d"}}},
        ParseCase{{"incoming", "-od"}, Cli{.command = Incoming{.output = "d"}}},
        ParseCase{{"upload-links"}, Cli{.command = UploadLinks{}}},
        ParseCase{{"upload-links", "--title", "T"}, Cli{.command = UploadLinks{.title = "T"}}},
        ParseCase{{"upload-links", "--title", "T", "--password", "P"},
                  Cli{.command = UploadLinks{.title = "T", .password = "P"}}},
        ParseCase{{"ls"}, Cli{.command = Ls{}}},
        ParseCase{{"ls", "--json"}, Cli{.command = Ls{.json = true}}},
        ParseCase{{"rm", "tr_1-x"}, Cli{.command = Rm{.id = "tr_1-x"}}},
        // --server is global: before or after the command, and kept exactly, blank included.
        ParseCase{{"--server", "http://127.0.0.1:9", "ls"},
                  Cli{.server = "http://127.0.0.1:9", .command = Ls{}}},
        ParseCase{{"ls", "--server", "http://127.0.0.1:9"},
                  Cli{.server = "http://127.0.0.1:9", .command = Ls{}}},
        ParseCase{{"--server= ", "logout"}, Cli{.server = " ", .command = Logout{}}},
        ParseCase{{"rm", "--server", "s", "x"}, Cli{.server = "s", .command = Rm{.id = "x"}}}),
    args_name<ParseCase>);

struct UsageErrorCase {
  std::vector<std::string> args;
  // message carries no "error: " prefix, because the test adds it.
  std::string message;  // the first line of standard error
  // The usage line without the "Usage: " prefix, which the test adds.
  std::string usage;    // the usage line that follows
};

void PrintTo(const UsageErrorCase& c, std::ostream* os) {
  print_args(c.args, os);
}

class RefusedAsUsageError : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(RefusedAsUsageError, OnStandardErrorWithCode2) {
  const UsageErrorCase& c = GetParam();
  auto cli = parse_cli(line(c.args));
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().exit_code, 2);
  EXPECT_FALSE(cli.error().to_stdout);
  // The full refusal has exactly four parts: the error line, a blank line, the usage line, then a
  // blank line and the help hint.
  EXPECT_EQ(cli.error().text, "error: " + c.message + "\n\nUsage: " + c.usage +
                                  "\n\nFor more information, try '--help'.\n");
}

// These usage lines are the ones several cases share. Usage lines used once are written inline in
// their case.
const std::string kTopUsage = "tovrel [OPTIONS] <COMMAND>";
const std::string kPushUsage = "tovrel push [OPTIONS] <PATH>...";
const std::string kGetUsage = "tovrel get [OPTIONS] <LINK>";
const std::string kWatchUsage = "tovrel watch [OPTIONS] <FOLDER>";
// Holds the literal "{}" as the only place expires_error fills in the refused value.
const std::string kExpires =
    "invalid value '{}' for '--expires <HOURS>': expected a whole number from 1 to 1440";

std::string expires_error(const std::string& value) {
  std::string text = kExpires;
  // Example: expires_error("0") gives "invalid value '0' for '--expires <HOURS>': expected a whole
  // number from 1 to 1440".
  return text.replace(text.find("{}"), 2, value);
}

// The refused --expires values are out of range, signed, hexadecimal, not a number, and
// 4294967297, which is 2^32 + 1 and so would read as the valid 1 if cut to 32 bits. An unknown
// option before the command is reported with that command's usage. Invalid UTF-8 is reported with
// the top-level usage even after "push".
INSTANTIATE_TEST_SUITE_P(
    Rules, RefusedAsUsageError,
    testing::Values(
        UsageErrorCase{
            {"--server", "s"}, "a subcommand is required but one was not provided", kTopUsage},
        UsageErrorCase{{"bogus"}, "unrecognized subcommand 'bogus'", kTopUsage},
        UsageErrorCase{
            {"--bogus", "ls"}, "unexpected argument '--bogus' found", "tovrel ls [OPTIONS]"},
        UsageErrorCase{{"push", "a", "--bogus"}, "unexpected argument '--bogus' found", kPushUsage},
        UsageErrorCase{
            {"rm", "a", "b"}, "unexpected argument 'b' found", "tovrel rm [OPTIONS] <ID>"},
        UsageErrorCase{
            {"push"}, "the following required argument was not provided: <PATH>...", kPushUsage},
        UsageErrorCase{{"get", "-o", "d"},
                       "the following required argument was not provided: <LINK>",
                       kGetUsage},
        UsageErrorCase{{"push", "a", "--expires", "0"}, expires_error("0"), kPushUsage},
        UsageErrorCase{{"push", "a", "--expires", "1441"}, expires_error("1441"), kPushUsage},
        UsageErrorCase{{"push", "a", "--expires", "abc"}, expires_error("abc"), kPushUsage},
        UsageErrorCase{{"push", "a", "--expires=-1"}, expires_error("-1"), kPushUsage},
        UsageErrorCase{{"push", "a", "--expires", "+5"}, expires_error("+5"), kPushUsage},
        UsageErrorCase{{"push", "a", "--expires", "0x10"}, expires_error("0x10"), kPushUsage},
        UsageErrorCase{
            {"push", "a", "--expires", "4294967297"}, expires_error("4294967297"), kPushUsage},
        UsageErrorCase{{"watch", "f", "--disconnect-grace", "59"},
                       "invalid value '59' for '--disconnect-grace <DISCONNECT_GRACE>': expected a "
                       "whole number from 60 to 900",
                       kWatchUsage},
        UsageErrorCase{{"watch", "f", "--disconnect-grace", "901"},
                       "invalid value '901' for '--disconnect-grace <DISCONNECT_GRACE>': expected "
                       "a whole number from 60 to 900",
                       kWatchUsage},
        UsageErrorCase{{"get", "x", "--when-ready"},
                       "the argument '--when-ready' requires '--output <DIR>'",
                       kGetUsage},
        UsageErrorCase{{"get", "x", "--when-ready", "-o", "d", "--password", "p"},
                       "the argument '--when-ready' cannot be used with '--password <PW>'",
                       kGetUsage},
        UsageErrorCase{
            {"watch", "f", "--password", "p"},
            "the argument '--password <PASSWORD>' requires '--upload-link <UPLOAD_LINK>'",
            kWatchUsage},
        UsageErrorCase{{"upload-links", "--password", "p"},
                       "the argument '--password <PASSWORD>' requires '--title <TITLE>'",
                       "tovrel upload-links [OPTIONS]"},
        // A flag takes no value, not even one that means true.
        UsageErrorCase{{"ls", "--json=1"},
                       "unexpected value '1' for '--json' found; no more were expected",
                       "tovrel ls [OPTIONS]"},
        UsageErrorCase{{"push", "--dry-run=true", "a"},
                       "unexpected value 'true' for '--dry-run' found; no more were expected",
                       kPushUsage},
        UsageErrorCase{{"get", "x", "--when-ready=", "-o", "d"},
                       "unexpected value '' for '--when-ready' found; no more were expected",
                       kGetUsage},
        UsageErrorCase{{"--help=yes"},
                       "unexpected value 'yes' for '--help' found; no more were expected",
                       kTopUsage},
        UsageErrorCase{{"get", "x", "-o"},
                       "a value is required for '--output <DIR>' but none was supplied",
                       kGetUsage},
        UsageErrorCase{{"ls", "--server"},
                       "a value is required for '--server <URL>' but none was supplied",
                       "tovrel ls [OPTIONS]"},
        UsageErrorCase{{"push", "a", "--title", "x", "--title", "y"},
                       "the argument '--title <TITLE>' cannot be used multiple times",
                       kPushUsage},
        UsageErrorCase{
            {"push", "a\xff"}, "invalid UTF-8 was detected in one or more arguments", kTopUsage}),
    args_name<UsageErrorCase>);

// An empty command line prints the top help, but as a usage error: code 2 on standard error,
// unlike an explicit -h.
TEST(ParseCli, NoArgumentsShowsHelpAsUsageError) {
  auto cli = parse_cli(line({}));
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().exit_code, 2);
  EXPECT_FALSE(cli.error().to_stdout);
  EXPECT_EQ(first_line(cli.error().text), "Send anything, anywhere, absurdly fast.");
  EXPECT_NE(cli.error().text.find("\nCommands:\n"), std::string::npos);
}

TEST(ParseCli, VersionOnStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    auto cli = parse_cli(line({flag}));
    ASSERT_FALSE(cli.has_value());
    // The whole ParseExit is compared, so -V and --version must give the same code, stream and
    // text. TOVREL_VERSION must expand to a string literal for this concatenation to compile.
    EXPECT_EQ(
        cli.error(),
        (ParseExit{.exit_code = 0, .to_stdout = true, .text = "tovrel " TOVREL_VERSION "\n"}));
  }
}

TEST(ParseCli, ProgramIsNamedByTheFileItWasStartedAs) {
  // Unlike the other tests, this one skips line() so it can pick its own program path; only the
  // file name "tv" shows in the usage.
  auto cli = parse_cli(std::vector<std::string>{"/opt/bin/tv", "ls", "x"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_NE(cli.error().text.find("\nUsage: tv ls [OPTIONS]\n"), std::string::npos)
      << cli.error().text;
}

TEST(ParseCli, TopHelpShortAndLong) {
  auto short_help = parse_cli(line({"-h"}));
  auto long_help = parse_cli(line({"--help"}));
  ASSERT_FALSE(short_help.has_value());
  ASSERT_FALSE(long_help.has_value());
  EXPECT_EQ(short_help.error().exit_code, 0);
  EXPECT_TRUE(short_help.error().to_stdout);
  EXPECT_EQ(first_line(short_help.error().text), "Send anything, anywhere, absurdly fast.");
  // -h and --help start with different about texts: the short one and the long one.
  EXPECT_EQ(first_line(long_help.error().text),
            "Push files or get a tovrel link from the terminal. Sending needs `tovrel login`; "
            "public links download without signing in.");
  const std::string& text = long_help.error().text;
  // Every command, in order, with its about text; an alias is named once, by that text.
  const char* rows[] = {
      "  login         Sign in through your browser\n",
      "  logout        Sign out on this device\n",
      "  push          Upload files or folders (alias: send)\n",
      "  get           Download files from a tovrel link (alias: receive)\n",
      "  watch         Watch a folder and upload new or changed files as soon as they're complete "
      "(Pro)\n",
      "  incoming      List incoming transfers, or receive everything that arrives with --output "
      "(Pro)\n",
      "  upload-links  List or create Pro upload links\n",
      "  ls            List your transfers\n",
      "  rm            Delete one of your transfers\n",
      "      --server <URL>  Use a different tovrel server (also: TOVREL_SERVER)\n",
      "  -V, --version       Print version\n"};
  // Each search starts where the previous row was found, so the rows must appear in this order,
  // while other lines may sit between them.
  std::size_t at = 0;
  for (const char* row : rows) {
    const std::size_t found = text.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    at = found;
  }
}

TEST(ParseCli, CommandHelpScreen) {
  // Help is answered before required arguments are checked, so "get --help" succeeds without a
  // LINK and yields the exact screen below.
  auto cli = parse_cli(line({"get", "--help"}));  // no LINK needed for help
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().exit_code, 0);
  EXPECT_TRUE(cli.error().to_stdout);
  EXPECT_EQ(cli.error().text,
            "Download files from a tovrel link (alias: receive)\n"
            "\n"
            "Usage: tovrel get [OPTIONS] <LINK>\n"
            "\n"
            "Arguments:\n"
            "  <LINK>  A tovrel link or transfer code\n"
            "\n"
            "Options:\n"
            "      --when-ready     Receive each completed file while this incoming transfer is "
            "still uploading (Pro)\n"
            "  -o, --output <DIR>   Destination directory (default: current directory)\n"
            "      --password <PW>  Password for protected transfers\n"
            "      --json           Machine-readable NDJSON progress events on stdout\n"
            "      --server <URL>   Use a different tovrel server (also: TOVREL_SERVER)\n"
            "  -h, --help           Print help\n");
}

TEST(ParseCli, WatchHelpShowsDefaultAndBareSyntax) {
  // In command help, options without a value name are shown bare on their own line, and a default
  // is shown after the description.
  auto cli = parse_cli(line({"watch", "-h"}));
  ASSERT_FALSE(cli.has_value());
  const std::string& text = cli.error().text;
  EXPECT_NE(text.find("\n      --title <TITLE>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n      --json\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--disconnect-grace <DISCONNECT_GRACE>  End after this many seconds without "
                      "successful heartbeats [default: 300]\n"),
            std::string::npos)
      << text;
}

// command_matches is only available after a successful match, and returns a pair whose second
// member holds the getters.
TEST(ArgMatches, GetterOfAnotherKindStopsTheProgram) {
  CommandTree tree;
  ASSERT_TRUE(tree.match(line({"ls", "--json"})).has_value());
  auto command = tree.command_matches();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->second.get_flag("json"), true);
  // Asking for an id that was never defined gives nullopt rather than stopping.
  EXPECT_EQ(command->second.get_text("nothing-by-this-id"), std::nullopt);
  // Reading a flag through the text getter ends the process with this message. EXPECT_DEATH runs
  // the call in a child process, so this test process keeps going.
  EXPECT_DEATH(command->second.get_text("json"),
               "Mismatch between definition and access of `json`\\.");
}

}  // namespace
}  // namespace tovrel::cli
