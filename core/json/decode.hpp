#pragma once
// Entry points of strict reading: one JSON document, or one parsed value, into a T.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/flexible_u64.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/token_stream.hpp"

namespace tovrel::json {

namespace detail {

template <class T, class C>
DecodeStatus decode_tokens_into(const TokenStream& tokens, T& out) {
  Reader r(tokens);
  DecodeStatus st = C::decode(r, out);
  if (st) {
    st = r.expect_end();
  }
  return st;
}

template <class T, class C>
Result<T> decode_tokens(const TokenStream& tokens) {
  T out{};
  if (DecodeStatus st = decode_tokens_into<T, C>(tokens, out); !st) {
    return fail(CoreError::other(tokens.describe(st.error())));
  }
  return out;
}

// The first key that one object of the text holds twice, at any depth; none when there is none
// (or the text is malformed before one).
std::optional<DecodeError> first_repeated_key(const TokenStream& tokens);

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

// What a file of the program's own must hold beyond the record rules.
struct FileRules {
  // A key given twice in one object fails at any depth, also inside values the record skips.
  bool unique_keys = false;
};

// Reads the text of a file of the program's own like decode, but the text must be bare JSON (a
// byte-order mark before the value fails), and by the given rules. Of two faults the first in
// the text is reported.
template <class T, class C = Codec<T>>
Result<T> decode_file(std::string_view text, FileRules rules = {}) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(CoreError::other("byte-order mark before the value at line 1 column 0"));
  }
  const TokenStream tokens = TokenStream::from_text(text);
  std::optional<DecodeError> fault;
  T out{};
  if (DecodeStatus st = detail::decode_tokens_into<T, C>(tokens, out); !st) {
    fault = std::move(st.error());
  }
  if (rules.unique_keys) {
    if (auto repeated = detail::first_repeated_key(tokens);
        repeated && (!fault || repeated->offset < fault->offset)) {
      fault = std::move(repeated);
    }
  }
  if (fault) {
    return fail(CoreError::other(tokens.describe(*fault)));
  }
  return out;
}

// Any JSON document as a tree (of two equal keys in one object the last is kept).
Result<nlohmann::json> parse_value(std::string_view text);

}  // namespace tovrel::json
