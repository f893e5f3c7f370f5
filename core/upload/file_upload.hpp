#pragma once
// One file of an upload session, from its saved entry to an upload that is complete on the
// service and recorded in the session's journal. Every new fact (a switch to the web route, the
// upload id, the file's CRC-32) is appended to the journal before the step that relies on it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_session.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// Requests of the registration, of the status query and of the initialisation, each counted
// apart (the switch to the web route may add one initialisation request).
inline constexpr std::uint32_t kMaxFileCallAttempts = 5;
// Files this large or larger are read for their CRC-32 only while their content is sent.
inline constexpr std::uint64_t kCrcBeforePlanLimit = 64ULL * 1024 * 1024;

// One file of a session as upload_file takes it.
struct FileUpload {
  std::size_t index = 0;  // in the session's files and in its state's entries
  SelectedFile file;
  // The file's own copy of the state: its transferId, senderToken, route and, as its only
  // entry, the file's entry.
  UploadResumeState state;
  std::shared_ptr<progress::TransferContext> context;  // the file's, a child of the session's
};

// Uploads one file of the session run by `run`. live_state, under live_lock, is the session's
// working state, into which every recorded change of file.state is copied with its journal line
// beside run.state_path. A file whose entry has a completedCrc32 is only verified against it.
// run, file, live_lock and live_state must stay alive until the task has finished.
async::Task<VoidResult> upload_file(const UploadRun& run, FileUpload& file,
                                    async::AsyncMutex& live_lock, UploadResumeState& live_state);

}  // namespace tovrel::upload
