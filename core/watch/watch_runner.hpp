#pragma once
// One watch session from its checks to its close: the folder, the grace and the upload link
// checked, the live transfer opened, the heartbeat and the upload loop run side by side, and the
// session closed whatever the loop returned.

#include <string>
#include <string_view>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/upload/upload_session.hpp"
#include "core/watch/watch_job.hpp"

namespace tovrel::watch {

inline constexpr std::string_view kWatchGraceOutOfRange =
    "Connection grace must be 60\u2013900 seconds.";
inline constexpr std::string_view kNotAWatchDirectory = "Choose a regular watch directory.";
inline constexpr std::string_view kInvalidUploadLink = "Invalid upload link.";
inline constexpr std::string_view kUploadLinkOfAnotherServer =
    "The upload link must belong to the selected server.";
inline constexpr std::string_view kWatchSessionLost =
    "Watch session ended after connection or authorization was lost.";

// The 48 hexadecimal digits of an upload link, as written, when the link is an absolute URL of
// the same origin as `server_url` (scheme, host and port, default ports filled in) whose path is
// exactly "/u/" and those digits (query and fragment ignored). Other "Invalid upload link.",
// Other "The upload link must belong to the selected server.", or Other with the URL parser's
// description when `server_url` itself does not parse.
Result<std::string> check_upload_link(std::string_view link, std::string_view server_url);

// The end of a session once it was opened: a lost session first, then the loop's failure, then
// the close result (Unauthenticated when the server URL changed and no close was sent).
VoidResult watch_session_result(bool session_lost, VoidResult loop, VoidResult close);

// Runs the whole session of `job`: success after a stop (Ctrl-C), otherwise the error that ended
// it. Never throws for a failure of the service or the file system.
async::Task<VoidResult> run_watch_session(WatchJob job, WatchTiming timing,
                                          upload::UploadSessionTuning session_tuning = {});

}  // namespace tovrel::watch
