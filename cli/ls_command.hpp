#pragma once
// ls: the account's own transfers, as a table with a share link each, or the reply as JSON.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.hpp"
#include "cli/parsed_args.hpp"
#include "core/api/api_client.hpp"
#include "core/async/task.hpp"

namespace tovrel::cli {

async::Task<std::expected<void, CommandError>> run_ls(Ls args, std::shared_ptr<api::ApiClient> api);

// The first of `keys` whose member of `value` is a usable count: a non-negative JSON integer, or
// a string holding (after trimming) an optional "+" and decimal digits, within 64 bits.
std::optional<std::uint64_t> json_first_number(const nlohmann::json& value,
                                               std::initializer_list<std::string_view> keys);

// The human listing of a transfers reply: "No transfers." when it holds no (or an empty) list,
// else the optional hint line, the header and one row per transfer. Service text is made safe for
// the terminal.
std::string format_transfer_listing(const nlohmann::json& reply, std::string_view server_url);

}  // namespace tovrel::cli
