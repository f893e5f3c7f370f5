/*
 * Builds help and usage text from the command definitions. display gives an argument's written
 * form, usage_line gives the one-line usage, and help_text puts together the about text, usage,
 * command list, arguments and options as aligned two-column tables. The top command is recognised
 * by comparing its address with top_command(), so only that exact object gets the command list,
 * the version option and the long about text.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovrel::cli {

namespace {

// Only pads and never truncates, so a text longer than width comes back unchanged.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Rows of "  left  right", the right column aligned.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  // Rows with an empty right column are printed without padding. With left columns "-o, --output
  // <DIR>" (18) and "    --json" (10), the second is padded to 18 before the two-space gap.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "  ";
    out += right.empty() ? left : pad(left, width) + "  " + right;
    out += "\n";
  }
  return out;
}

std::pair<std::string, std::string> option_row(const ArgDef& def) {
  // Four spaces stand in for a missing "-x, " so that long names stay aligned whether or not a
  // short name exists.
  std::string left = def.short_name != 0 ? std::string("-") + def.short_name + ", " : "    ";
  left += display(def);
  std::string right(def.help);
  if (!def.default_text.empty()) {
    if (!right.empty()) right += " ";
    right += "[default: " + std::string(def.default_text) + "]";
  }
  return {std::move(left), std::move(right)};
}

}  // namespace

// Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string here for an overlapping
// copy (-Wrestrict) once the calls are inlined.
std::string display(const ArgDef& def) {
  // For example, "output" with value name "DIR" gives "--output <DIR>", a flag without a value
  // name gives "--json", and a positional TextList named "PATH" gives "<PATH>...".
  std::string value;
  if (!def.value_name.empty()) value.append("<").append(def.value_name).append(">");
  if (def.long_name.empty()) {
    if (def.kind == ArgKind::TextList) value.append("...");
    return value;
  }
  std::string out("--");
  out.append(def.long_name);
  if (!value.empty()) out.append(" ").append(value);
  return out;
}

std::string usage_line(std::string_view program, const CommandDef& command) {
  std::string out(program);
  if (&command == &top_command()) return out.append(" [OPTIONS] <COMMAND>");
  out.append(" ").append(command.name).append(" [OPTIONS]");
  for (const ArgDef& def : command.args) {
    // Positionals are added in definition order after "[OPTIONS]".
    if (def.long_name.empty()) out.append(" ").append(display(def));
  }
  return out;
}

std::string help_text(std::string_view program, const CommandDef& command, bool long_form) {
  const bool is_top = &command == &top_command();
  std::string out(is_top && long_form ? kLongAbout : command.about);
  out += "\n\nUsage: " + usage_line(program, command) + "\n";

  if (is_top) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& def : commands()) {
      // The about texts of the aliased commands already name their alias.
      rows.emplace_back(std::string(def.name), std::string(def.about));
    }
    out += "\nCommands:\n" + table(rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& def : command.args) {
    if (def.long_name.empty()) {
      positionals.emplace_back(display(def), std::string(def.help));
    } else {
      options.push_back(option_row(def));
    }
  }
  if (!is_top) {
    // Each non-top command also lists the global options of the top command, after its own
    // options.
    for (const ArgDef& def : top_command().args) options.push_back(option_row(def));
  }
  // Help always follows the defined options, and version follows it only at the top.
  options.emplace_back("-h, --help", "Print help");
  if (is_top) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) out += "\nArguments:\n" + table(positionals);
  out += "\nOptions:\n" + table(options);
  return out;
}

}  // namespace tovrel::cli
