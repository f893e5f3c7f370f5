#pragma once
// The parsed command line: one record per command, and parse_cli, which fills them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tovrel::cli {

struct Login {
  bool operator==(const Login&) const = default;
};

struct Logout {
  bool operator==(const Logout&) const = default;
};

// push, alias send.
struct PushArgs {
  bool dry_run = false;
  std::vector<std::string> paths;
  std::optional<std::string> password;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::uint32_t> expires;  // hours; none leaves the expiry to the service
  bool json = false;
  bool operator==(const PushArgs&) const = default;
};

// get, alias receive.
struct GetArgs {
  bool when_ready = false;
  std::string link;
  std::optional<std::string> output;
  std::optional<std::string> password;
  bool json = false;
  bool operator==(const GetArgs&) const = default;
};

struct WatchArgs {
  std::string folder;
  std::optional<std::string> title;
  std::optional<std::string> upload_link;
  std::optional<std::string> password;
  std::uint32_t disconnect_grace = 0;  // seconds; the parse fills in the default
  bool json = false;
  bool operator==(const WatchArgs&) const = default;
};

struct Incoming {
  std::optional<std::string> output;
  bool json = false;
  bool operator==(const Incoming&) const = default;
};

struct UploadLinks {
  std::optional<std::string> title;
  std::optional<std::string> password;
  bool operator==(const UploadLinks&) const = default;
};

struct Ls {
  bool json = false;
  bool operator==(const Ls&) const = default;
};

struct Rm {
  std::string id;
  bool operator==(const Rm&) const = default;
};

// The chosen command. The alternative order is fixed: login, logout, push, get, watch, incoming,
// upload-links, ls, rm.
using CliCommand =
    std::variant<Login, Logout, PushArgs, GetArgs, WatchArgs, Incoming, UploadLinks, Ls, Rm>;

struct Cli {
  std::optional<std::string> server;  // --server exactly as given, blank included
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// How a command line ended without a command to run: help, version or a usage error.
struct ParseExit {
  int exit_code = 2;       // 0 for help and version, 2 for a usage error
  bool to_stdout = false;  // help and version go to standard output, the rest to standard error
  std::string text;        // complete, ending with a line feed

  bool operator==(const ParseExit&) const = default;
};

// Matches args (args[0] is the program's path) against the command tree and fills the records.
// Writes nothing and never ends the process; the caller prints the ParseExit.
std::expected<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace tovrel::cli
