#pragma once
// Server-supplied ids turned into pieces of local file names: only ASCII letters, digits, "-"
// and "_" survive, so an id can never name a folder, a device or a hidden parent.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/api/manifest.hpp"

namespace tovrel::download {

// At most 64 kept characters of id, "-", and the CRC-32 of all of id as 8 lower-case hex digits
// ("download" when nothing is kept): the checksum keeps apart ids that differ only in what was
// dropped. "abc" gives "abc-352441c2".
std::string sanitize_local_id(std::string_view id);

// The file's id filtered like sanitize_local_id (no checksum suffix) when anything survives;
// otherwise "legacy-" and the CRC-32 of relativePath, NUL, fileName, NUL, sizeBytes in decimal.
// Stable across manifest renewals.
std::string download_file_key(const api::ManifestFile& file);

// The ledger's key of entry index of the manifest: "{key}:{index}".
std::string ledger_file_key(const api::ManifestFile& file, std::size_t index);

}  // namespace tovrel::download
