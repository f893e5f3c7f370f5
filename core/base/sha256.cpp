/*
 * Wraps an OpenSSL digest context behind a private State. Any failure in creating, initialising or
 * updating the context sets ok to false and stays set, so callers may chain updates and learn of
 * the failure once, from hex_digest. hex_digest can only be called on an rvalue and releases the
 * state, so each hasher yields one digest.
 */
#include "core/base/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <utility>

namespace tovrel {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;

  State() : ctx(EVP_MD_CTX_new()) {
    // Creation or init failure is not reported here; it surfaces as the Other error from
    // hex_digest.
    ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(const void* data, std::size_t size) {
  // state_ is null after a move or after hex_digest, and then updates do nothing; zero-length
  // pieces skip the library call.
  if (state_ && state_->ok && size > 0) {
    state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
  }
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  return update(bytes.data(), bytes.size());
}

Result<std::string> Sha256::hex_digest() && {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!state_ || !state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &size) != 1) {
    return fail(CoreError::other("SHA-256 is unavailable"));
  }
  // Freed right after finalizing; a second hex_digest on the same object finds no state and fails.
  state_.reset();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  // For SHA-256 size is 32, giving the 64 digits, high nibble of each byte first.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return std::move(hash).hex_digest();
}

}  // namespace tovrel
