#include "cli/rm_command.hpp"

#include <iostream>

#include "cli/error_wording.hpp"
#include "core/api/resource_id.hpp"
#include "core/api/transfers.hpp"

namespace tovrel::cli {

async::Task<std::expected<void, CommandError>> run_rm(Rm args,
                                                      std::shared_ptr<api::ApiClient> api) {
  if (VoidResult valid = api::check_resource_id(args.id); !valid) {
    co_return std::unexpected(user_error_message(std::move(valid.error())));
  }
  VoidResult deleted = co_await api::delete_transfer(std::move(api), args.id);
  if (!deleted) {
    co_return std::unexpected(user_error_message(std::move(deleted.error())));
  }
  // The id passed the resource-id rule, so it is safe to print as typed.
  std::cout << "Deleted transfer " << args.id << ".\n";
  co_return std::expected<void, CommandError>{};
}

}  // namespace tovrel::cli
