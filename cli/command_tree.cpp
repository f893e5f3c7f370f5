/*
 * Builds a CLI11 parser from the command definitions, runs it over the program's arguments and
 * answers getter calls from what it parsed. CommandTree::match records the invoked file name,
 * rejects invalid UTF-8 and an empty line, rewrites the arguments in Impl::prepare, then hands the
 * reversed vector to CLI11. Every CLI11 exception becomes a ParseExit that carries the text, the
 * exit code and the target stream. BuiltCommand pairs each definition with the CLI11 App and
 * Options made for it. The parse state left in those Options is what ArgMatches and describe read,
 * so their answers only mean something after match.
 */
#include "cli/command_tree.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "cli/help_text.hpp"
#include "core/base/unicode.hpp"

namespace tovrel::cli {

namespace {

// Set at build time; -V and --version print it after the program name.
constexpr std::string_view kVersion = TOVREL_VERSION;

// Only used to word the abort report of a kind mismatch; "unknown" covers a value outside the
// enumerators.
std::string_view kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Flag:
      return "flag";
    case ArgKind::Text:
      return "text";
    case ArgKind::U32:
      return "u32";
    case ArgKind::TextList:
      return "list of texts";
  }
  return "unknown";
}

// One decimal whole number inside [min, max]; no sign, no blanks, no other base.
std::optional<std::uint32_t> parse_u32_in(std::string_view text, std::uint32_t min,
                                          std::uint32_t max) {
  // The digit check turns away a sign or blank before from_chars sees them, so "+5", " 5" and "-0"
  // all give nothing.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow such as "4294967296" sets ec. With min 1 and max 100, "0" and "101" fail, while "007"
  // passes as 7.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The Option is created by and owned by the App that the argument was added to.
struct BuiltArg {
  const ArgDef* def;
  CLI::Option* option;
};

// For the top command, app is the top CLI::App itself; for a subcommand, it is the child App that
// the top App owns.
struct BuiltCommand {
  const CommandDef* def = nullptr;
  CLI::App* app = nullptr;
  std::vector<BuiltArg> args;

  // Linear search that returns the first argument with this id, or nullptr when there is none.
  const BuiltArg* find(std::string_view id) const {
    for (const BuiltArg& arg : args) {
      if (arg.def->id == id) return &arg;
    }
    return nullptr;
  }
  // Maps an Option that CLI11 reports back to its definition, so that messages can use the defined
  // name.
  const BuiltArg* find(const CLI::Option* option) const {
    for (const BuiltArg& arg : args) {
      if (arg.option == option) return &arg;
    }
    return nullptr;
  }
};

namespace {

// Reads the argument for a getter of the given kind. A kind that differs from the definition's
// is a fault of the program, never of the input.
const BuiltArg* lookup(const BuiltCommand& command, std::string_view id, ArgKind kind) {
  const BuiltArg* arg = command.find(id);
  // An id the command does not define reads as absent, so every getter returns nullopt for it.
  if (arg == nullptr) return nullptr;
  if (arg->def->kind != kind) {
    const std::string report = "Mismatch between definition and access of `" + std::string(id) +
                               "`. Defined as " + std::string(kind_name(arg->def->kind)) +
                               ", read as " + std::string(kind_name(kind)) + "\n";
    std::fputs(report.c_str(), stderr);
    std::abort();
  }
  return arg;
}

// The text an absent argument reads as: its default, or nothing.
std::optional<std::string> value_or_default(const BuiltArg& arg) {
  // A value given on the line wins; for a single-valued option, the first result is the one read.
  if (arg.option->count() > 0) return arg.option->results().front();
  // An empty default_text means "no default", so an empty text cannot act as a default.
  if (!arg.def->default_text.empty()) return std::string(arg.def->default_text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ArgMatches::get_text(std::string_view id) const {
  const BuiltArg* arg = lookup(*command_, id, ArgKind::Text);
  if (arg == nullptr) return std::nullopt;
  return value_or_default(*arg);
}

std::optional<bool> ArgMatches::get_flag(std::string_view id) const {
  const BuiltArg* arg = lookup(*command_, id, ArgKind::Flag);
  if (arg == nullptr) return std::nullopt;
  // Given once or several times, a flag reads as true; absent, it reads as false, never nullopt.
  return arg->option->count() > 0;
}

std::optional<std::uint32_t> ArgMatches::get_u32(std::string_view id) const {
  const BuiltArg* arg = lookup(*command_, id, ArgKind::U32);
  if (arg == nullptr) return std::nullopt;
  std::optional<std::string> text = value_or_default(*arg);
  if (!text) return std::nullopt;
  // Defaults go through the same range check as given values, because the parser's check only sees
  // given ones.
  std::optional<std::uint32_t> value = parse_u32_in(*text, arg->def->min, arg->def->max);
  if (!value) {
    // The parser has checked given values already, so only a bad built-in default gets here.
    const std::string report =
        "invalid built-in value '" + *text + "' of `" + std::string(id) + "`\n";
    std::fputs(report.c_str(), stderr);
    std::abort();
  }
  return value;
}

std::optional<std::vector<std::string>> ArgMatches::get_list(std::string_view id) const {
  const BuiltArg* arg = lookup(*command_, id, ArgKind::TextList);
  // No default applies to a list: an absent list reads as nullopt, never as an empty vector.
  if (arg == nullptr || arg->option->count() == 0) return std::nullopt;
  return arg->option->results();
}

// app owns every subcommand App, and top.app and each commands[i].app point into it, so all of
// them live exactly as long as Impl.
struct CommandTree::Impl {
  std::unique_ptr<CLI::App> app;
  BuiltCommand top;
  std::vector<BuiltCommand> commands;
  // match overwrites this with the file name of the first argument when that argument is not
  // empty.
  std::string program{kProgram};  // the file name the program was started by

  // The first subcommand App that reports a parse; require_subcommand(0, 1) allows at most one.
  const BuiltCommand* chosen() const {
    for (const BuiltCommand& command : commands) {
      if (command.app->parsed()) return &command;
    }
    return nullptr;
  }
  // The command that help and usage errors are about: the chosen command, else the top one.
  const BuiltCommand& context() const {
    const BuiltCommand* command = chosen();
    return command != nullptr ? *command : top;
  }

  std::string usage(const BuiltCommand& command) const { return usage_line(program, *command.def); }
  std::string help(const BuiltCommand& command, bool long_form) const {
    return help_text(program, *command.def, long_form);
  }
  ParseExit usage_error(const BuiltCommand& command, std::string_view message) const;
  std::string describe(const CLI::ParseError& error) const;
  std::expected<std::vector<std::string>, ParseExit> prepare(
      std::span<const std::string> args) const;
};

namespace {

CLI::Option* add_argument(CLI::App& app, const ArgDef& def) {
  std::string names;
  // Without a long name, the id becomes the name, which CLI11 treats as a positional. With short
  // 'n' and long "name", the names read "-n,--name".
  if (def.long_name.empty()) {
    names = std::string(def.id);
  } else {
    if (def.short_name != 0) names = std::string("-") + def.short_name + ",";
    names += "--" + std::string(def.long_name);
  }
  CLI::Option* option = nullptr;
  switch (def.kind) {
    case ArgKind::Flag:
      option = app.add_flag(names);
      break;
    case ArgKind::Text:
      option = app.add_option(names);
      break;
    case ArgKind::U32:
      // An empty string from the check means valid. "out of range" makes CLI11 throw a
      // ValidationError, which describe rewords with the bounds.
      option = app.add_option(names)->check(
          [min = def.min, max = def.max](const std::string& text) -> std::string {
            return parse_u32_in(text, min, max) ? std::string() : std::string("out of range");
          });
      break;
    case ArgKind::TextList:
      // expected(-1) lets one occurrence take any number of values, and TakeAll keeps the values
      // of repeated occurrences too.
      option =
          app.add_option(names)->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
  }
  option->description(std::string(def.help));
  if (def.required) option->required();
  return option;
}

BuiltCommand build_command(CLI::App& app, const CommandDef& def) {
  BuiltCommand command{.def = &def, .app = &app, .args = {}};
  // All options exist before the links below are made, so an argument may require or exclude one
  // that is defined after it.
  for (const ArgDef& arg : def.args) command.args.push_back({&arg, add_argument(app, arg)});
  for (const BuiltArg& arg : command.args) {
    if (!arg.def->requires_id.empty()) {
      arg.option->needs(command.find(arg.def->requires_id)->option);
    }
    if (!arg.def->conflicts_id.empty()) {
      arg.option->excludes(command.find(arg.def->conflicts_id)->option);
    }
  }
  return command;
}

// The nine commands, in the order help lists them.
void add_cli_subcommands(CLI::App& top, std::vector<BuiltCommand>& commands) {
  commands.reserve(cli::commands().size());
  for (const CommandDef& def : cli::commands()) {
    // Each command becomes a child App of the top one; the alias is registered as a second name
    // that check_name also matches.
    CLI::App* sub = top.add_subcommand(std::string(def.name), std::string(def.about));
    if (!def.alias.empty()) sub->alias(std::string(def.alias));
    commands.push_back(build_command(*sub, def));
  }
}

// "--name" or "--name=value" as CLI11 recognises a long option: the name and, after "=", the value.
bool split_long(std::string_view arg, std::string_view& name,
                std::optional<std::string_view>& value) {
  // "--" alone, or a name whose first character CLI11 does not accept, is not a long option.
  // "--limit=5" yields name "--limit" and value "5"; "--limit=" yields an empty value; "--limit"
  // yields none.
  if (arg.size() <= 2 || arg.substr(0, 2) != "--" || !CLI::detail::valid_first_char(arg[2])) {
    return false;
  }
  const std::size_t eq = arg.find('=');
  name = arg.substr(0, eq);
  value = eq == std::string_view::npos ? std::nullopt : std::optional(arg.substr(eq + 1));
  return true;
}

// The option that CLI11 would match for a name on this command, falling through to the top.
const CLI::Option* find_option(const CLI::App& command, const CLI::App& top,
                               std::string_view name) {
  const CLI::Option* option = command.get_option_no_throw(std::string(name));
  // Mirrors app.fallthrough(): a top-level option is also matched on the line after a command
  // name.
  if (option == nullptr && &command != &top) option = top.get_option_no_throw(std::string(name));
  return option;
}

// "-x..." as CLI11 recognises a short option; "-1" is a value unless such an option exists.
bool is_short(const CLI::App& command, std::string_view arg) {
  if (arg.size() <= 1 || arg.front() != '-' || !CLI::detail::valid_first_char(arg[1])) {
    return false;
  }
  // "-x" and "-n5" count as short options. "-5" counts only when an option "-5" exists, so a
  // negative-looking word is otherwise left as a value.
  return !(arg[1] >= '0' && arg[1] <= '9') ||
         command.get_option_no_throw(std::string(arg.substr(0, 2))) != nullptr;
}

}  // namespace

ParseExit CommandTree::Impl::usage_error(const BuiltCommand& command,
                                         std::string_view message) const {
  // Usage errors always exit with 2 and go to stderr, showing the usage of the given command.
  std::string text = "error: " + std::string(message) + "\n\nUsage: " + usage(command) +
                     "\n\nFor more information, try '--help'.\n";
  return ParseExit{.exit_code = 2, .to_stdout = false, .text = std::move(text)};
}

// CLI11 words its errors in its own way; say the same things in the program's words. The search
// looks at the state the failed parse left behind and falls back to CLI11's text.
std::string CommandTree::Impl::describe(const CLI::ParseError& error) const {
  // Each branch finds the first argument that matches its error kind in the state the failed parse
  // left. Required, requires and excludes look only at the command in context; validation and
  // repeat errors also look at the top command.
  const BuiltCommand& command = context();
  const BuiltCommand* levels[] = {&command, &top};
  const auto given = [](const BuiltArg& arg) { return arg.option->count() > 0; };

  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (const BuiltArg& arg : command.args) {
      if (arg.def->required && !given(arg)) {
        return "the following required argument was not provided: " + display(*arg.def);
      }
    }
  } else if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
    for (const BuiltArg& arg : command.args) {
      if (arg.def->requires_id.empty() || !given(arg)) continue;
      const BuiltArg* partner = command.find(arg.def->requires_id);
      if (!given(*partner)) {
        return "the argument '" + display(*arg.def) + "' requires '" + display(*partner->def) + "'";
      }
    }
  } else if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
    for (const BuiltArg& arg : command.args) {
      if (arg.def->conflicts_id.empty() || !given(arg)) continue;
      const BuiltArg* other = command.find(arg.def->conflicts_id);
      if (given(*other)) {
        return "the argument '" + display(*arg.def) + "' cannot be used with '" +
               display(*other->def) + "'";
      }
    }
  } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    for (const BuiltCommand* level : levels) {
      for (const BuiltArg& arg : level->args) {
        if (arg.def->kind != ArgKind::U32 || !given(arg)) continue;
        for (const std::string& text : arg.option->results()) {
          if (!parse_u32_in(text, arg.def->min, arg.def->max)) {
            return "invalid value '" + text + "' for '" + display(*arg.def) +
                   "': expected a whole number from " + std::to_string(arg.def->min) + " to " +
                   std::to_string(arg.def->max);
          }
        }
      }
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const BuiltCommand* level : levels) {
      for (const BuiltArg& arg : level->args) {
        const bool single = arg.def->kind == ArgKind::Text || arg.def->kind == ArgKind::U32;
        // A Text or U32 option holding more than one result was given more than once.
        if (single && arg.option->count() > 1) {
          return "the argument '" + display(*arg.def) + "' cannot be used multiple times";
        }
      }
    }
  } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // Leftovers, including those of the subcommands. When no command was chosen and the first
    // leftover is not option-like, it is taken as a mistyped command name, as in "unrecognized
    // subcommand 'lgin'".
    const std::vector<std::string> extras = app->remaining(true);
    if (!extras.empty()) {
      const std::string& first = extras.front();
      const bool looks_like_option = first.size() > 1 && first.front() == '-';
      if (chosen() == nullptr && !looks_like_option) {
        return "unrecognized subcommand '" + first + "'";
      }
      return "unexpected argument '" + first + "' found";
    }
  }
  return error.what();
}

// Walks the line as CLI11 will (an option that takes a value consumes the next argument, the
// first command name selects the command, "--" ends the options) to fix three things CLI11 does
// differently: it accepts "--flag=value", it fills "--opt=" from the next argument, and after "--"
// it gives up on a command whose positional list already has a value. The last is met by moving
// the command's positional values behind "--", in order.
std::expected<std::vector<std::string>, ParseExit> CommandTree::Impl::prepare(
    std::span<const std::string> args) const {
  // Example: "cmd x --limit 5 -- y", with cmd a command, gives options "cmd --limit 5" and
  // positionals "x", and the output "cmd --limit 5 -- x y".
  std::vector<std::string> options;      // in order: options, their values, the command name
  std::vector<std::string> positionals;  // the chosen command's values
  const CLI::App* current = app.get();
  const BuiltCommand* current_def = &top;
  // Looks for the option on the current command, then on the top one, for its defined name;
  // otherwise the name as typed is shown.
  const auto missing_value = [&](const CLI::Option* option, std::string_view name) {
    const BuiltArg* arg = current_def->find(option);
    if (arg == nullptr) arg = top.find(option);
    const std::string shown = arg != nullptr ? display(*arg->def) : std::string(name);
    return usage_error(*current_def,
                       "a value is required for '" + shown + "' but none was supplied");
  };

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    std::string_view name;
    std::optional<std::string_view> value;
    if (split_long(arg, name, value)) {
      const CLI::Option* option = find_option(*current, *app, name);
      if (option == nullptr) {
        options.push_back(arg);
      } else if (option->get_expected_max() == 0) {
        if (value) {
          return std::unexpected(
              usage_error(*current_def, "unexpected value '" + std::string(*value) + "' for '" +
                                            std::string(name) + "' found; no more were expected"));
        }
        options.push_back(arg);
      } else if (value) {
        options.emplace_back(name);
        options.emplace_back(*value);
      } else if (i + 1 == args.size()) {
        return std::unexpected(missing_value(option, name));
      } else {
        options.push_back(arg);
        // The value is kept next to its option, so a value that looks like a command name or
        // positional is never reclassified.
        options.push_back(args[++i]);
      }
      continue;
    }
    if (is_short(*current, arg)) {
      const CLI::Option* option = find_option(*current, *app, arg.substr(0, 2));
      // Only a bare "-n" takes the next argument; "-n5" passes whole, since its value or cluster
      // is already attached.
      if (option != nullptr && option->get_expected_max() > 0 && arg.size() == 2) {
        if (i + 1 == args.size()) return std::unexpected(missing_value(option, arg));
        options.push_back(arg);
        options.push_back(args[++i]);
      } else {
        options.push_back(arg);
      }
      continue;
    }
    // Once a command is chosen, every remaining non-option is one of its positional values and
    // moves to the back.
    if (current_def != &top) {
      positionals.push_back(arg);
      continue;
    }
    // Before that, the word is matched against command names and aliases. An unknown word still
    // stays in place, where CLI11 reports it as an extra.
    for (const BuiltCommand& command : commands) {
      if (command.app->check_name(arg)) {
        current = command.app;
        current_def = &command;
        break;
      }
    }
    options.push_back(arg);
  }

  std::vector<std::string> out = std::move(options);
  // "--" goes back into the output only when the line had one, with the collected positionals
  // after it and then everything that followed it.
  if (i < args.size()) out.emplace_back("--");
  out.insert(out.end(), positionals.begin(), positionals.end());
  if (i < args.size())
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

CommandTree::CommandTree() : impl_(std::make_unique<Impl>()) {
  Impl& tree = *impl_;
  tree.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kProgram));
  CLI::App& app = *tree.app;
  // Set before the commands exist, so that each command inherits them: options of the top
  // command are accepted after the command name too, and help is -h and --help everywhere.
  app.fallthrough();
  app.set_help_flag("-h", "Print help");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kVersion));
  // At most one command; a missing one is reported by the program in its own words.
  app.require_subcommand(0, 1);
  // The top command is built before the subcommands, so its options are in place when they are
  // looked up from below.
  tree.top = build_command(app, top_command());
  add_cli_subcommands(app, tree.commands);
}

CommandTree::~CommandTree() = default;

std::expected<void, ParseExit> CommandTree::match(std::span<const std::string> args) {
  Impl& tree = *impl_;
  if (!args.empty() && !args.front().empty()) {
    const std::string& path = args.front();
    const std::size_t slash = path.find_last_of('/');
    // "/usr/bin/tovrel" gives "tovrel", which help and usage lines then show.
    tree.program = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  const std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  for (const std::string& arg : rest) {
    // Every argument is checked before any parsing, so a bad byte anywhere is reported the same
    // way.
    if (!is_valid_utf8(arg)) {
      return std::unexpected(
          tree.usage_error(tree.top, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  if (rest.empty()) {
    // No arguments at all prints the short top help to stderr with exit code 2, not to stdout with
    // 0.
    return std::unexpected(
        ParseExit{.exit_code = 2, .to_stdout = false, .text = tree.help(tree.top, false)});
  }

  auto prepared = tree.prepare(rest);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(prepared->rbegin(), prepared->rend());
  try {
    tree.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(
        ParseExit{.exit_code = 0, .to_stdout = true, .text = tree.help(tree.context(), false)});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(
        ParseExit{.exit_code = 0, .to_stdout = true, .text = tree.help(tree.context(), true)});
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(
        ParseExit{.exit_code = 0,
                  .to_stdout = true,
                  .text = std::string(kProgram) + " " + std::string(kVersion) + "\n"});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(tree.usage_error(tree.context(), tree.describe(error)));
  }
  return {};
}

ArgMatches CommandTree::top_matches() const {
  // The matches refer to Impl's BuiltCommand, so they are only valid while this tree lives.
  return ArgMatches(impl_->top);
}

std::optional<std::pair<std::string_view, ArgMatches>> CommandTree::command_matches() const {
  const BuiltCommand* command = impl_->chosen();
  if (command == nullptr) return std::nullopt;
  // Returns the defined name, even when the command was given by its alias.
  return std::pair<std::string_view, ArgMatches>(command->def->name, ArgMatches(*command));
}

ParseExit CommandTree::usage_error(std::string_view message) const {
  // For errors found after a successful parse, such as a missing command, which
  // require_subcommand(0, 1) lets through.
  return impl_->usage_error(impl_->context(), message);
}

}  // namespace tovrel::cli
