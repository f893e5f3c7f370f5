#pragma once
// Which server the command was asked to use: --server, else TOVREL_SERVER.

#include <optional>
#include <string>

namespace tovrel::cli {

// The override from the --server value and the TOVREL_SERVER value (null when unset). A given
// --server wins even when blank, so that it can silence the variable; a variable that is not
// valid UTF-8 counts as unset. A candidate that is blank after trimming gives no override;
// otherwise it is returned untrimmed (the server URL rules trim it later).
std::optional<std::string> choose_server_override(const std::optional<std::string>& server_flag,
                                                  const char* env_value);

// The same with the process's own TOVREL_SERVER.
std::optional<std::string> server_override_from_environment(
    const std::optional<std::string>& server_flag);

}  // namespace tovrel::cli
