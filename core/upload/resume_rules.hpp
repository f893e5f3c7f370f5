#pragma once
// What of a saved upload state may be reused, and what must be made new.

#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/upload/resume_state.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::upload {

// A UUID in its 36-character hyphenated form, hexadecimal digits in either letter case; the
// 32-digit form, braces, a "urn:" prefix and spaces fail. Version and variant are not looked at.
bool is_canonical_uuid(std::string_view text);

// Whether a saved state whose finalize digest differs from the current options may adopt them:
// only while its transfer cannot have been finalized.
bool may_rekey_resume_state(const UploadResumeState& state);

// After a failed run: true keeps the state for a retry, false discards it. Codes compare
// exactly. The run tests Cancelled itself before asking.
bool should_keep_resume_state(bool finalizeAttempted, const CoreError& error);

// Whether the state lists exactly these files, in this order: the same canonical paths, names,
// sizes and modification times.
bool lists_the_same_files(const UploadResumeState& state,
                          const std::vector<UploadFileIdentity>& identities);

// One new file entry per identity, in order, each with a fresh fileId and planRequestId (random
// version-4 UUIDs, lower case) and no upload yet. Io with the text of the random source when it
// cannot deliver.
Result<std::vector<UploadResumeFile>> make_upload_request_ids(
    std::vector<UploadFileIdentity> identities);

}  // namespace tovrel::upload
