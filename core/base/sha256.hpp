#pragma once
// SHA-256 (FIPS 180-4) for the names and digests the program derives from its own texts.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tovrel {

// Fed piece by piece; the digest covers the pieces in order, as if they were one text.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  Sha256& update(const void* data, std::size_t size);

  // 64 lower-case hexadecimal digits. Other "SHA-256 is unavailable" when the library could not
  // hash (it has no SHA-256, or ran out of memory); callers put their own words in front.
  Result<std::string> hex_digest() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one text, as Sha256::hex_digest gives it.
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tovrel
