/*
 * Keeps an append-only journal beside an upload resume state file, one JSON line per change to a
 * single file's entry. An append applies the change to the live state under its lock, serializes
 * the updated entry with the live route, and writes the line durably through a log kept open per
 * state path until it is released or removed. Replay reads the journal line by line and checks
 * each record against the entry at its index before overwriting it. It promotes the route to web
 * when any line says web, and cuts a torn final line off the file. Blocking file work runs on the
 * blocking pool, and a failure of that pool task itself becomes an Other error.
 */
#include "core/upload/upload_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/api/resource_id.hpp"
#include "core/async/runtime.hpp"
#include "core/json/compact_writer.hpp"
#include "core/json/decode.hpp"
#include "core/platform/durable_append.hpp"
#include "core/platform/unique_fd.hpp"
#include "core/platform/whole_file.hpp"

namespace tovrel::upload {

namespace {

constexpr std::string_view kInvalidJournal = "invalid upload resume journal: ";

CoreError invalid_journal(std::string_view why) {
  std::string text(kInvalidJournal);
  text += why;
  return CoreError::other(std::move(text));
}

// A journal line may only replace an entry whose listed identity fields all equal its own; the
// entry's other fields are taken from the line.
bool same_identity(const UploadResumeFile& a, const UploadResumeFile& b) {
  return a.size == b.size && a.canonicalPath == b.canonicalPath && a.name == b.name &&
         a.fileId == b.fileId && a.planRequestId == b.planRequestId &&
         a.modifiedUnixNanos == b.modifiedUnixNanos;
}

// One complete line, without its "\n". Empty lines carry nothing.
VoidResult apply_line(std::string_view line, UploadResumeState& state) {
  // A blank line still counts as complete, so replay moves its complete_bytes past it.
  if (line.empty()) {
    return {};
  }
  auto record = json::decode<UploadJournalRecord>(line);
  if (!record) {
    return fail(invalid_journal(record.error().text));
  }
  if (!has_valid_resource_ids(record->file)) {
    return fail(invalid_journal("Invalid resource id."));
  }
  // The state file fixes the list of files; a journal line can only update one of them, never add
  // one.
  if (record->index >= state.files.size()) {
    return fail(CoreError::other("invalid upload resume journal index"));
  }
  UploadResumeFile& entry = state.files[record->index];
  // A route other than exactly "web" or "desktop" fails as a mismatch even when the identity
  // matches.
  if (!same_identity(entry, record->file) ||
      (record->route != "web" && record->route != "desktop")) {
    return fail(CoreError::other("upload resume journal identity mismatch"));
  }
  // The whole entry is replaced, so for one index the last line in the file wins.
  entry = std::move(record->file);
  // Once a file went the web route, the whole transfer stays on it.
  if (record->route == "web") {
    // A "desktop" line never resets the route, so one earlier "web" line keeps the transfer on
    // web.
    state.route = "web";
  }
  return {};
}

// Cuts the torn last line, on the very file that was read.
VoidResult cut_torn_tail(const std::filesystem::path& journal, const struct stat& read_file,
                         std::uint64_t complete_bytes) {
  // O_NOFOLLOW makes the open fail if the journal's name is now a symlink.
  platform::UniqueFd fd(
      ::open(journal.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return fail(core_error_from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(core_error_from_errno(errno));
  }
  // Device and inode must match the file that replay read, or nothing is truncated.
  if (st.st_dev != read_file.st_dev || st.st_ino != read_file.st_ino) {
    return fail(core_error_from_io_text("journal replaced while it was read"));
  }
  // Retried only on EINTR; any other errno fails with the file left uncut.
  while (::ftruncate(fd.get(), static_cast<off_t>(complete_bytes)) != 0) {
    if (errno != EINTR) {
      return fail(core_error_from_errno(errno));
    }
  }
  // Closed with a check, so an error reported at close still fails the cut.
  if (const int err = fd.close_checked(); err != 0) {
    return fail(core_error_from_errno(err));
  }
  return {};
}

// A journal that a session appends to: its file stays open from one line to the next. The
// session's lock already orders the appends; this mutex keeps a release or a removal from
// another thread off a file that is in use.
struct OpenJournal {
  explicit OpenJournal(const std::filesystem::path& journal) : log(journal) {}
  std::mutex mutex;
  platform::DurableAppendLog log;
};

// Keyed by the state file's path, so that an append finds its journal without deriving the
// journal's path again.
class OpenJournals {
 public:
  // Gives back the existing entry or creates one. Keys are the path's native string, so two
  // spellings of one file get two separate entries.
  std::shared_ptr<OpenJournal> get(const std::filesystem::path& state_path) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(state_path.native());
    if (found != entries_.end()) {
      return found->second;
    }
    auto entry = std::make_shared<OpenJournal>(upload_journal_path(state_path));
    entries_.emplace(state_path.native(), entry);
    return entry;
  }

  // The entry leaves the map under the map's mutex and is then closed under its own. An append
  // already holding that mutex finishes first, and a later get creates a fresh entry.
  void close(const std::filesystem::path& state_path) {
    std::shared_ptr<OpenJournal> entry;
    {
      const std::lock_guard lock(mutex_);
      const auto found = entries_.find(state_path.native());
      if (found == entries_.end()) {
        return;
      }
      entry = std::move(found->second);
      entries_.erase(found);
    }
    const std::lock_guard lock(entry->mutex);
    entry->log.close();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OpenJournal>, std::less<>> entries_;
};

OpenJournals& open_journals() {
  // Never destroyed: a blocking-pool thread may still append while the process ends.
  static OpenJournals* const journals = new OpenJournals;
  return *journals;
}

}  // namespace

// Example: "run.state" gives "run.journal"; "run" without an extension gives "run.journal" too.
std::filesystem::path upload_journal_path(const std::filesystem::path& state_path) {
  std::filesystem::path journal = state_path;
  journal.replace_extension("journal");
  return journal;
}

// The trailing "\n" is what makes replay count the line as complete rather than torn.
Result<std::string> serialize_upload_journal_line(std::uint64_t index, const UploadResumeFile& file,
                                                  std::string_view route) {
  json::CompactWriter w;
  json::encode_fields<UploadJournalRecord>(w, index, file, route);
  auto text = std::move(w).finish();
  if (!text) {
    std::string message = "serialize upload journal: ";
    message += text.error().text;
    return fail(CoreError::other(std::move(message)));
  }
  *text += '\n';
  return text;
}

async::Task<VoidResult> append_upload_journal(std::filesystem::path state_path, std::size_t index,
                                              const UploadResumeState& file_state,
                                              async::AsyncMutex& live_lock,
                                              UploadResumeState& live_state) {
  // file_state must carry exactly one file; its entry is what replaces live_state.files[index].
  if (file_state.files.size() != 1) {
    co_return fail(CoreError::other("invalid upload resume journal index"));
  }
  const UploadResumeFile& changed = file_state.files.front();
  // The upload id is checked before taking the lock, so a bad id fails without touching the live
  // state.
  if (changed.uploadId) {
    if (auto valid = api::check_resource_id(*changed.uploadId); !valid) {
      co_return valid;
    }
  }
  // Held until the line is durable, so that lines reach the file in the order of the changes
  // and a save of the state never falls between a change and its line.
  async::AsyncMutex::Guard guard = co_await live_lock.lock();
  // The index is checked only under the lock, against the live list.
  if (index >= live_state.files.size()) {
    co_return fail(CoreError::other("invalid upload resume journal index"));
  }
  live_state.files[index] = changed;
  if (file_state.route == "web") {
    live_state.route = "web";
  }
  // Serialized from the live state after the update, so the line carries the live route, which
  // stays web once any change said web.
  auto line = serialize_upload_journal_line(index, live_state.files[index], live_state.route);
  if (!line) {
    co_return fail(std::move(line.error()));
  }
  const std::shared_ptr<OpenJournal> journal = open_journals().get(state_path);
  auto append = [&journal, &line] {
    const std::lock_guard lock(journal->mutex);
    return journal->log.append(*line);
  };
  auto outcome = co_await async::run_blocking(append);
  // A failure of the pool task arrives as text; otherwise the append's own result is returned.
  if (!outcome) {
    std::string text = "upload journal task panicked: ";
    text += outcome.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*outcome);
}

VoidResult replay_upload_journal_blocking(const std::filesystem::path& state_path,
                                          UploadResumeState& state) {
  const std::filesystem::path journal = upload_journal_path(state_path);
  // lstat first, so that a device is never even opened.
  struct stat named {};
  // A missing journal means nothing to replay, which counts as success.
  if (::lstat(journal.c_str(), &named) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return fail(core_error_from_errno(errno));
  }
  // lstat does not follow links, so a symlink at the journal's name fails here as not regular.
  if (!S_ISREG(named.st_mode)) {
    return fail(core_error_from_io_text("not a regular file"));
  }
  struct stat st {};
  // st records the opened file's identity, which cut_torn_tail later compares before truncating.
  auto opened = platform::open_regular_no_follow(journal, O_RDONLY, &st);
  if (!opened) {
    return fail(std::move(opened.error()));
  }
  const platform::UniqueFd fd = std::move(*opened);

  // Line by line: memory stays bounded by the line limit whatever the file's size.
  std::string line;
  bool over_long = false;
  std::uint64_t read_bytes = 0;
  std::uint64_t complete_bytes = 0;  // up to and including the last "\n"
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(core_error_from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::size_t pos = 0;
    while (pos < size) {
      const void* found = std::memchr(buffer + pos, '\n', size - pos);
      const std::size_t end =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer)
                           : size;
      if (!over_long) {
        // An over-long line is dropped while scanning goes on to its newline. Example: with the
        // limit at L, a line of L+1 bytes ending in "\n" fails, but the same bytes with no "\n" at
        // end of file are cut as a torn tail instead.
        if (line.size() + (end - pos) > kMaxUploadJournalLineBytes) {
          over_long = true;
          line.clear();
        } else {
          line.append(buffer + pos, end - pos);
        }
      }
      if (found == nullptr) {
        break;
      }
      if (over_long) {
        std::string why = "line longer than ";
        why += std::to_string(kMaxUploadJournalLineBytes);
        why += " bytes";
        return fail(invalid_journal(why));
      }
      if (auto applied = apply_line(line, state); !applied) {
        return applied;
      }
      line.clear();
      // Bytes before this chunk plus the newline's offset plus one. Example: in the second
      // 65536-byte read, a newline at end = 10 gives 65536 + 10 + 1 = 65547.
      complete_bytes = read_bytes + end + 1;
      pos = end + 1;
    }
    read_bytes += size;
  }
  // Bytes after the last newline are a torn line. With no newline at all, complete_bytes is 0 and
  // the journal is truncated to empty.
  if (read_bytes > complete_bytes) {
    return cut_torn_tail(journal, st, complete_bytes);
  }
  return {};
}

async::Task<VoidResult> replay_upload_journal(std::filesystem::path state_path,
                                              UploadResumeState& state) {
  // The state is captured by reference and changed on the pool thread, while this coroutine waits.
  auto replay = [&state_path, &state] { return replay_upload_journal_blocking(state_path, state); };
  auto outcome = co_await async::run_blocking(replay);
  if (!outcome) {
    std::string text = "upload journal replay task panicked: ";
    text += outcome.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*outcome);
}

async::Task<VoidResult> remove_upload_journal(std::filesystem::path state_path) {
  const std::filesystem::path journal = upload_journal_path(state_path);
  // Any open log for this path is closed before the name is unlinked. A journal that is already
  // gone (ENOENT) counts as removed.
  auto remove = [&journal, &state_path]() -> VoidResult {
    open_journals().close(state_path);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
      return fail(core_error_from_errno(errno));
    }
    return {};
  };
  auto outcome = co_await async::run_blocking(remove);
  if (!outcome) {
    std::string text = "upload journal removal task panicked: ";
    text += outcome.error();
    co_return fail(CoreError::other(std::move(text)));
  }
  co_return std::move(*outcome);
}

async::Task<VoidResult> remove_upload_state(std::filesystem::path state_path) {
  // Any unlink failure, ENOENT included, fails here, and the journal is then left in place.
  auto unlink_state = [&state_path]() -> VoidResult {
    if (::unlink(state_path.c_str()) != 0) {
      return fail(core_error_from_errno(errno));
    }
    return {};
  };
  if (VoidResult removed = co_await async::run_blocking_result(unlink_state); !removed) {
    co_return removed;
  }
  co_return co_await remove_upload_journal(std::move(state_path));
}

async::Task<void> discard_upload_state(std::filesystem::path state_path) {
  // Every failure is ignored, both of the state unlink and of the journal removal.
  auto unlink_state = [&state_path] { ::unlink(state_path.c_str()); };
  auto removed = co_await async::run_blocking(unlink_state);
  (void)removed;
  auto journal = co_await remove_upload_journal(std::move(state_path));
  (void)journal;
}

// Closes the open log for this path but leaves the journal file on disk.
void release_upload_journal(const std::filesystem::path& state_path) {
  open_journals().close(state_path);
}

}  // namespace tovrel::upload
