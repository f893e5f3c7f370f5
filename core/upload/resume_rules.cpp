/*
 * Decides which parts of a saved upload state can be reused. It checks whether a text is a
 * canonical UUID, whether a state may take new finalize options, whether a failed run keeps its
 * state, and whether the saved file list still matches the current selection.
 * make_upload_request_ids creates the fresh ids for a new session.
 */
#include "core/upload/resume_rules.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/base/uuid.hpp"
#include "core/upload/uuid_text.hpp"

namespace tovrel::upload {

bool is_canonical_uuid(std::string_view text) {
  // In its 36-character form a parsed UUID has its hyphens in place and hexadecimal digits
  // everywhere else, so lower-casing it gives exactly the canonical text.
  return text.size() == 36 && parse_uuid(text).has_value();
}

bool may_rekey_resume_state(const UploadResumeState& state) {
  // Versions other than 1 and 2 never rekey.
  switch (state.version) {
    case 2:
      return !state.finalizeAttempted;
    // A version 1 state with a transferId and a completedCrc32 on every file counts as possibly
    // finalized, while one file without it allows rekeying.
    case 1:
      // Version 1 finalized only after every file had completed.
      return !state.transferId ||
             std::any_of(state.files.begin(), state.files.end(),
                         [](const UploadResumeFile& f) { return !f.completedCrc32; });
    default:
      return false;
  }
}

bool should_keep_resume_state(bool finalizeAttempted, const CoreError& error) {
  if (finalizeAttempted) {
    return true;  // the transfer may be final; discarding would abort its uploads
  }
  // The listed Api codes are checked first, then transient errors, then status 401, 403 or 410,
  // and any other error discards the state.
  if (error.is(CoreError::Kind::Api)) {
    if (error.status == 422 && error.code == "TRANSACTIONAL_EMAIL_DISABLED") {
      return true;
    }
    if (error.status == 400 &&
        (error.code == "INVALID_EXPIRY" || error.code == "FINALIZE_OPTIONS_INVALID")) {
      return true;
    }
  }
  if (is_transient_error(error)) {
    return true;
  }
  return error.is(CoreError::Kind::Api) &&
         (error.status == 401 || error.status == 403 || error.status == 410);
}

Result<std::vector<UploadResumeFile>> make_upload_request_ids(
    std::vector<UploadFileIdentity> identities) {
  std::vector<UploadResumeFile> files;
  files.reserve(identities.size());
  // new_uuid_v4 may throw, and the exception's text becomes an Io error with no partial list
  // returned.
  try {
    for (UploadFileIdentity& identity : identities) {
      UploadResumeFile file;
      file.canonicalPath = std::move(identity.canonicalPath);
      file.name = std::move(identity.name);
      file.size = identity.size;
      file.modifiedUnixNanos = identity.modifiedUnixNanos;
      file.fileId = new_uuid_v4();
      file.planRequestId = new_uuid_v4();
      files.push_back(std::move(file));
    }
  } catch (const std::exception& e) {
    return fail(core_error_from_io_text(e.what()));
  }
  return files;
}

bool lists_the_same_files(const UploadResumeState& state,
                          const std::vector<UploadFileIdentity>& identities) {
  // Entries compare position by position, so the same files in another order do not match.
  if (state.files.size() != identities.size()) {
    return false;
  }
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const UploadResumeFile& saved = state.files[i];
    const UploadFileIdentity& now = identities[i];
    if (saved.size != now.size || saved.canonicalPath != now.canonicalPath ||
        saved.name != now.name || saved.modifiedUnixNanos != now.modifiedUnixNanos) {
      return false;
    }
  }
  return true;
}

}  // namespace tovrel::upload
