#pragma once
// Random (version 4) UUIDs.

#include <string>

namespace tovrel {

// Lower-case, hyphenated, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e". The bytes come from the
// cryptographic random source; when it cannot deliver, this throws std::runtime_error rather
// than hand out a predictable id.
std::string new_uuid_v4();

}  // namespace tovrel
