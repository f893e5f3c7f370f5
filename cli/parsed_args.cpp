/*
 * Turns the command tree's matches into the typed Cli record. parse_cli runs the tree match and
 * takes the global --server. Then read_command picks the record by subcommand name and fills each
 * field through a FieldReader, whose first missing-required error becomes a usage error. Every
 * failure is returned as a ParseExit built by the tree and is never printed here.
 */
#include "cli/parsed_args.hpp"

#include <string_view>
#include <utility>

#include "cli/command_tree.hpp"

namespace tovrel::cli {

namespace {

// Reads the fields of one record in declaration order and keeps the first error: a required
// field without a value. The tree never lets one through; this guards the records themselves.
class FieldReader {
 public:
  // Holds a reference to the matches, so the reader must not outlive the tree that owns them.
  explicit FieldReader(const ArgMatches& matches) : matches_(matches) {}

  bool flag(std::string_view id) { return need(matches_.get_flag(id), id); }
  std::string text(std::string_view id) { return need(matches_.get_text(id), id); }
  std::uint32_t u32(std::string_view id) { return need(matches_.get_u32(id), id); }
  std::optional<std::string> optional_text(std::string_view id) { return matches_.get_text(id); }
  std::optional<std::uint32_t> optional_u32(std::string_view id) { return matches_.get_u32(id); }
  // An absent list becomes empty; a required list that is empty is left to the tree to reject.
  std::vector<std::string> list(std::string_view id) {
    return matches_.get_list(id).value_or(std::vector<std::string>{});
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // A missing value records only the first error and returns a default T, so the record can still
  // be built; the caller checks error() afterwards.
  template <class T>
  T need(std::optional<T> value, std::string_view id) {
    if (value) return std::move(*value);
    if (!error_) error_ = "the following required argument was not provided: " + std::string(id);
    return T{};
  }

  const ArgMatches& matches_;
  std::optional<std::string> error_;
};

// Only main command names are compared; any name not listed yields nullopt, which parse_cli
// reports as unrecognized.
std::optional<CliCommand> read_command(std::string_view name, FieldReader& r) {
  if (name == "login") return Login{};
  if (name == "logout") return Logout{};
  if (name == "push") {
    // Braced initializers are evaluated left to right, so the field reported missing is the first
    // one in declaration order.
    return PushArgs{.dry_run = r.flag("dry_run"),
                    .paths = r.list("paths"),
                    .password = r.optional_text("password"),
                    .title = r.optional_text("title"),
                    .message = r.optional_text("message"),
                    .expires = r.optional_u32("expires"),
                    .json = r.flag("json")};
  }
  if (name == "get") {
    return GetArgs{.when_ready = r.flag("when_ready"),
                   .link = r.text("link"),
                   .output = r.optional_text("output"),
                   .password = r.optional_text("password"),
                   .json = r.flag("json")};
  }
  if (name == "watch") {
    return WatchArgs{.folder = r.text("folder"),
                     .title = r.optional_text("title"),
                     .upload_link = r.optional_text("upload_link"),
                     .password = r.optional_text("password"),
                     .disconnect_grace = r.u32("disconnect_grace"),
                     .json = r.flag("json")};
  }
  if (name == "incoming") {
    return Incoming{.output = r.optional_text("output"), .json = r.flag("json")};
  }
  if (name == "upload-links") {
    return UploadLinks{.title = r.optional_text("title"), .password = r.optional_text("password")};
  }
  if (name == "ls") return Ls{.json = r.flag("json")};
  if (name == "rm") return Rm{.id = r.text("id")};
  return std::nullopt;
}

}  // namespace

std::expected<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  CommandTree tree;
  // A failed match is already a complete ParseExit (help, version or a usage error) and is passed
  // on unchanged.
  if (auto matched = tree.match(args); !matched) return std::unexpected(std::move(matched.error()));

  std::optional<std::string> server = tree.top_matches().get_text("server");
  auto command = tree.command_matches();
  // A command line such as "tovrel --server URL", with no subcommand, arrives here.
  if (!command) {
    return std::unexpected(tree.usage_error("a subcommand is required but one was not provided"));
  }
  FieldReader reader(command->second);
  std::optional<CliCommand> chosen = read_command(command->first, reader);
  if (!chosen) {
    return std::unexpected(
        tree.usage_error("the subcommand '" + std::string(command->first) + "' wasn't recognized"));
  }
  // Checked only after building, because read_command returns a record even when a required field
  // was missing.
  if (reader.error()) return std::unexpected(tree.usage_error(*reader.error()));
  return Cli{.server = std::move(server), .command = std::move(*chosen)};
}

}  // namespace tovrel::cli
