#pragma once
// The CRC-32 pass over a byte range of an upload source, bounded process-wide by the limits'
// pool of hash passes.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/stop_flag.hpp"
#include "core/upload/upload_source.hpp"

namespace tovrel::progress {
class TransferContext;
}

namespace tovrel::upload {

// CRC-32 (IEEE) of [offset, offset + length) of the source, which must still match `identity`.
// Waits for a permit of context->limits->gates.hash_passes (Cancelled when `stop` is set; nothing
// else happens then), opens the source with the checks of open_upload_source_checked and reads the
// range on the blocking pool in 1 MiB steps, reading the flag before each. A length of 0 still opens and
// compares the file and gives 0. A file that ends early gives Io "unexpected EOF while hashing".
// The diagnostics stage "hash" covers the pass; file, stage and permit are given back in that
// order on every way out.
async::Task<Result<std::uint32_t>> hash_upload_source(
    std::shared_ptr<progress::TransferContext> context, std::filesystem::path path,
    UploadFileIdentity identity, StopFlag stop, std::uint64_t offset, std::uint64_t length);

}  // namespace tovrel::upload
