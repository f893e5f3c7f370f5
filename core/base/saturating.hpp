#pragma once
// Sums of sizes that stop at the largest value rather than wrap round.

#include <cstdint>
#include <limits>

namespace tovrel {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace tovrel
