/*
 * Declares, as constexpr tables, every argument of the top command and of the nine subcommands,
 * and exposes them through top_command and commands. Each ArgDef row carries its own kind, range,
 * default, requirement and conflict. Adding an option therefore means adding a row here and a
 * field read in read_command. The ids are the strings read_command looks up, so renaming one here
 * means renaming it there too.
 */
#include "cli/option_tables.hpp"

namespace tovrel::cli {

namespace {

// Shared by push and get; watch and incoming declare the same --json flag without help text.
constexpr std::string_view kJsonEventsHelp = "Machine-readable NDJSON progress events on stdout";

// Only --server is global; parse_cli reads its value into Cli::server.
constexpr ArgDef kTopArgs[] = {
    {.id = "server",
     .long_name = "server",
     .value_name = "URL",
     .help = "Use a different tovrel server (also: TOVREL_SERVER)"},
};

// The paths are a required TextList positional. The expires range 1..1440 is the widest limit in
// the help text, so narrower plan limits are not enforced here.
constexpr ArgDef kPushArgs[] = {
    {.id = "dry_run",
     .long_name = "dry-run",
     .kind = ArgKind::Flag,
     .help = "Scan and summarize the selection without signing in or uploading"},
    {.id = "paths",
     .value_name = "PATH",
     .kind = ArgKind::TextList,
     .required = true,
     .help = "Files and/or folders to send"},
    {.id = "password",
     .long_name = "password",
     .value_name = "PW",
     .help = "Protect the link with a password"},
    {.id = "title", .long_name = "title", .value_name = "TITLE", .help = "Transfer title"},
    {.id = "message",
     .long_name = "message",
     .value_name = "TEXT",
     .help = "Message shown on the download page"},
    {.id = "expires",
     .long_name = "expires",
     .value_name = "HOURS",
     .kind = ArgKind::U32,
     .min = 1,
     .max = 1440,
     .help = "Link lasts this many hours: up to 336 (14 days) on Free/Plus, 1440 (60 days) on Pro. "
             "Default 24 on Free, 72 on Plus/Pro"},
    {.id = "json", .long_name = "json", .kind = ArgKind::Flag, .help = kJsonEventsHelp},
};

// --when-ready must come with --output and cannot be combined with --password; the positional may
// be a link or a code.
constexpr ArgDef kGetArgs[] = {
    {.id = "when_ready",
     .long_name = "when-ready",
     .kind = ArgKind::Flag,
     .requires_id = "output",
     .conflicts_id = "password",
     .help = "Receive each completed file while this incoming transfer is still uploading (Pro)"},
    {.id = "link",
     .value_name = "LINK",
     .required = true,
     .help = "A tovrel link or transfer code"},
    {.id = "output",
     .long_name = "output",
     .short_name = 'o',
     .value_name = "DIR",
     .help = "Destination directory (default: current directory)"},
    {.id = "password",
     .long_name = "password",
     .value_name = "PW",
     .help = "Password for protected transfers"},
    {.id = "json", .long_name = "json", .kind = ArgKind::Flag, .help = kJsonEventsHelp},
};

// --password is accepted only together with --upload-link. --disconnect-grace falls back to "300",
// which lies within 60..900, so read_command can read it as a required u32.
constexpr ArgDef kWatchArgs[] = {
    {.id = "folder",
     .value_name = "FOLDER",
     .required = true,
     .help = "Folder to watch (new or changed files become immutable uploaded objects)"},
    {.id = "title", .long_name = "title", .value_name = "TITLE"},
    {.id = "upload_link",
     .long_name = "upload-link",
     .value_name = "UPLOAD_LINK",
     .help = "Send into another Pro account through its upload-only link"},
    {.id = "password",
     .long_name = "password",
     .value_name = "PASSWORD",
     .requires_id = "upload_link"},
    {.id = "disconnect_grace",
     .long_name = "disconnect-grace",
     .value_name = "DISCONNECT_GRACE",
     .kind = ArgKind::U32,
     .min = 60,
     .max = 900,
     .default_text = "300",
     .help = "End after this many seconds without successful heartbeats"},
    {.id = "json", .long_name = "json", .kind = ArgKind::Flag},
};

constexpr ArgDef kIncomingArgs[] = {
    {.id = "output", .long_name = "output", .short_name = 'o', .value_name = "DIR"},
    {.id = "json", .long_name = "json", .kind = ArgKind::Flag},
};

// A password is accepted only together with a title.
constexpr ArgDef kUploadLinksArgs[] = {
    {.id = "title", .long_name = "title", .value_name = "TITLE"},
    {.id = "password", .long_name = "password", .value_name = "PASSWORD", .requires_id = "title"},
};

constexpr ArgDef kLsArgs[] = {
    {.id = "json", .long_name = "json", .kind = ArgKind::Flag, .help = "Print JSON"},
};

// The id is the value ls prints in its ID column.
constexpr ArgDef kRmArgs[] = {
    {.id = "id", .value_name = "ID", .required = true, .help = "Transfer id (see `tovrel ls`)"},
};

// The top command's args are the global options only; the subcommands live in kCommands.
constexpr CommandDef kTop{.name = kProgram, .about = kAbout, .args = kTopArgs};

// Help lists the commands in this order; alias names a second word for push and for get.
constexpr CommandDef kCommands[] = {
    {.name = "login", .about = "Sign in through your browser"},
    {.name = "logout", .about = "Sign out on this device"},
    {.name = "push",
     .alias = "send",
     .about = "Upload files or folders (alias: send)",
     .args = kPushArgs},
    {.name = "get",
     .alias = "receive",
     .about = "Download files from a tovrel link (alias: receive)",
     .args = kGetArgs},
    {.name = "watch",
     .about = "Watch a folder and upload new or changed files as soon as they're complete (Pro)",
     .args = kWatchArgs},
    {.name = "incoming",
     .about = "List incoming transfers, or receive everything that arrives with --output (Pro)",
     .args = kIncomingArgs},
    {.name = "upload-links", .about = "List or create Pro upload links", .args = kUploadLinksArgs},
    {.name = "ls", .about = "List your transfers", .args = kLsArgs},
    {.name = "rm", .about = "Delete one of your transfers", .args = kRmArgs},
};

}  // namespace

// Both functions return views of static constexpr tables, valid for the whole run of the program.
const CommandDef& top_command() {
  return kTop;
}

std::span<const CommandDef> commands() {
  return kCommands;
}

}  // namespace tovrel::cli
