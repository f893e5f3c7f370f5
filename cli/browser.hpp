#pragma once
// Opens a web address in the user's browser.

#include <string>

namespace tovrel::cli {

// Starts the program named by BROWSER (when set and not blank), else xdg-open, with `url` as its
// only argument: no shell, standard streams on /dev/null, its own session (so a Ctrl-C meant for
// this program does not reach it). Does not wait for it. True when the program was started.
bool open_in_browser(const std::string& url);

}  // namespace tovrel::cli
