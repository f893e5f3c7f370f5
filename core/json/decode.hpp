#pragma once
// Entry points of strict reading: one JSON document, or one parsed value, into a T.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/token_stream.hpp"

namespace tovrel::json {

namespace detail {

template <class T, class C>
Result<T> decode_tokens(const TokenStream& tokens) {
  Reader r(tokens);
  T out{};
  DecodeStatus st = C::decode(r, out);
  if (st) {
    st = r.expect_end();
  }
  if (!st) {
    return fail(CoreError::other(tokens.describe(st.error())));
  }
  return out;
}

}  // namespace detail

// Reads a JSON text that holds one value of T (only white space may follow it). A failure is
// Other with the reader's message followed by " at line {} column {}".
template <class T, class C = Codec<T>>
Result<T> decode(std::string_view text) {
  return detail::decode_tokens<T, C>(TokenStream::from_text(text));
}

// Reads an already parsed value. Keys that the tree held twice are already one; failures carry
// no position.
template <class T, class C = Codec<T>>
Result<T> decode_value(const nlohmann::json& value) {
  return detail::decode_tokens<T, C>(TokenStream::from_value(value));
}

// Any JSON document as a tree (of two equal keys in one object the last is kept).
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace tovrel::json
