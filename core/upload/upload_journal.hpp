#pragma once
// The journal beside an upload state file: one line per change of one file (its upload id, a
// switch to the web route, its CRC-32 once complete), flushed before the upload goes on, so that
// progress between two saves of the state survives a crash. Every save removes it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/upload/resume_state.hpp"

namespace tovrel::upload {

// A line longer than this is never held in memory: it makes the journal invalid.
inline constexpr std::size_t kMaxUploadJournalLineBytes = 1024 * 1024;

struct UploadJournalRecord {
  std::uint64_t index = 0;  // position in the state's files
  UploadResumeFile file;    // the whole entry after the change
  std::string route;        // the state's route after the change

  bool operator==(const UploadJournalRecord&) const = default;
};

constexpr auto json_record(std::type_identity<UploadJournalRecord>) {
  using R = UploadJournalRecord;
  return json::record<R>("UploadJournalRecord")
      .field("index", &R::index)
      .field("file", &R::file)
      .field("route", &R::route);
}

// The state file's path with the extension "journal": "X.json" has "X.journal".
std::filesystem::path upload_journal_path(const std::filesystem::path& state_path);

// One line: compact {"index","file","route"} and "\n". Other "serialize upload journal: {}".
Result<std::string> serialize_upload_journal_line(std::uint64_t index, const UploadResumeFile& file,
                                                  std::string_view route);

// Records the change of file `index`: under live_lock, which guards live_state and is held
// until the line is durable, copies file_state's only entry into live_state at index (and the
// route "web" when file_state has it), then appends the line built from live_state. Errors:
// Other "serialize upload journal: {}", Other "upload journal task panicked: {}", the append's
// Io; the in-memory change stands then. An upload id that is not a resource id is refused with
// Other "Invalid resource id." before anything changes. file_state, live_lock and live_state
// must stay alive until the returned task has finished.
async::Task<VoidResult> append_upload_journal(std::filesystem::path state_path, std::size_t index,
                                              const UploadResumeState& file_state,
                                              async::AsyncMutex& live_lock,
                                              UploadResumeState& live_state);

// Applies the journal's complete lines to state in order and cuts a torn last line off the file.
// A missing journal changes nothing. Errors: Io with the system's text; Other "invalid upload
// resume journal: {}" (a line that does not read, is longer than the line limit, or carries an
// upload id that is not a resource id), "invalid upload resume journal index", "upload resume
// journal identity mismatch"; state may then be partly replayed. state must stay alive until
// the returned task has finished.
async::Task<VoidResult> replay_upload_journal(std::filesystem::path state_path,
                                              UploadResumeState& state);
// The blocking body of the replay.
VoidResult replay_upload_journal_blocking(const std::filesystem::path& state_path,
                                          UploadResumeState& state);

// Deletes the journal; a missing one is no error. Io otherwise.
async::Task<VoidResult> remove_upload_journal(std::filesystem::path state_path);

// Deletes the state file, then its journal. The first failure ends it (the state file's Io, a
// job that could not run, or the journal's error), so a state file that stays keeps its journal.
async::Task<VoidResult> remove_upload_state(std::filesystem::path state_path);
// Deletes the state file and its journal where nothing may fail: both are tried, and whatever
// goes wrong is left for a later run to skip.
async::Task<void> discard_upload_state(std::filesystem::path state_path);

// Appends keep the journal's file open from one line to the next; this closes it once the
// session that appends is over. Nothing on disk changes. No append may be running.
void release_upload_journal(const std::filesystem::path& state_path);

}  // namespace tovrel::upload
