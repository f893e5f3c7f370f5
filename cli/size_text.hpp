#pragma once
// How byte counts and file counts read in the program's summaries and listings.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::cli {

// "{n} B" below 1024; otherwise one decimal in the largest unit of KB, MB, GB, TB, PB that keeps
// the value under 1024 (PB at most), rounded half to even: 1536 -> "1.5 KB".
std::string format_size(std::uint64_t bytes);

// "file" for 1, "files" for every other count (0 included).
std::string_view file_noun(std::uint64_t count);

}  // namespace tovrel::cli
