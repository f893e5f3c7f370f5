#pragma once
// How each kind of value is read and written: Codec<T>::decode(Reader&, T&) reads one value of T
// at the reader's position and moves past it; Codec<T>::encode(W&, const T&) writes one to a
// CompactWriter or PrettyWriter (a kind that is only ever read has no encode). Records get theirs
// from their field table (record.hpp); a new value kind is added by specializing Codec.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"

namespace tovrel::json {

template <class T>
struct Codec;

// A JSON string.
template <>
struct Codec<std::string> {
  static DecodeStatus decode(Reader& r, std::string& out);
  template <class W>
  static void encode(W& w, std::string_view value) {
    w.string(value);
  }
};

// true or false.
template <>
struct Codec<bool> {
  static DecodeStatus decode(Reader& r, bool& out);
  template <class W>
  static void encode(W& w, bool value) {
    w.boolean(value);
  }
};

// Any JSON value, kept as a tree; of two equal keys in one object the last one is kept.
template <>
struct Codec<nlohmann::json> {
  static DecodeStatus decode(Reader& r, nlohmann::json& out);
};

// A plain JSON integer from 0 to max; `name` is the wanted kind in failures ("u32").
DecodeStatus decode_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max,
                             std::string_view name);

template <class U>
concept FixedUnsigned = std::same_as<U, std::uint8_t> || std::same_as<U, std::uint16_t> ||
    std::same_as<U, std::uint32_t> || std::same_as<U, std::uint64_t>;

template <FixedUnsigned U>
struct Codec<U> {
  static constexpr std::string_view kName = sizeof(U) == 1   ? "u8"
                                            : sizeof(U) == 2 ? "u16"
                                            : sizeof(U) == 4 ? "u32"
                                                             : "u64";
  static DecodeStatus decode(Reader& r, U& out) {
    std::uint64_t v = 0;
    auto st = decode_unsigned(r, v, std::numeric_limits<U>::max(), kName);
    if (st) {
      out = static_cast<U>(v);
    }
    return st;
  }
  template <class W>
  static void encode(W& w, U value) {
    w.unsigned_number(value);
  }
};

// A JSON array of T, in order.
template <class T>
struct Codec<std::vector<T>> {
  static DecodeStatus decode(Reader& r, std::vector<T>& out) {
    auto first = r.peek_value();
    if (!first) {
      return std::unexpected(first.error());
    }
    if ((*first)->kind() != TokenKind::BeginArray) {
      return std::unexpected(r.invalid_type(**first, "a sequence"));
    }
    r.advance();
    out.clear();
    for (;;) {
      const Token& t = r.peek();
      if (t.kind() == TokenKind::EndArray) {
        r.advance();
        return {};
      }
      if (t.kind() == TokenKind::Error) {
        return std::unexpected(r.syntax_error(t));
      }
      T item{};
      if (auto st = Codec<T>::decode(r, item); !st) {
        return st;
      }
      out.push_back(std::move(item));
    }
  }
  template <class W>
  static void encode(W& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) {
      Codec<T>::encode(w, item);
    }
    w.end_array();
  }
};

// A JSON object with values of T; of two equal keys the last one is kept.
template <class T>
struct Codec<std::map<std::string, T>> {
  static DecodeStatus decode(Reader& r, std::map<std::string, T>& out) {
    auto first = r.peek_value();
    if (!first) {
      return std::unexpected(first.error());
    }
    if ((*first)->kind() != TokenKind::BeginObject) {
      return std::unexpected(r.invalid_type(**first, "a map"));
    }
    r.advance();
    out.clear();
    for (;;) {
      const Token& t = r.peek();
      if (t.kind() == TokenKind::EndObject) {
        r.advance();
        return {};
      }
      if (t.kind() == TokenKind::Error) {
        return std::unexpected(r.syntax_error(t));
      }
      std::string key(r.string_of(t));
      r.advance();
      T value{};
      if (auto st = Codec<T>::decode(r, value); !st) {
        return st;
      }
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
  // In key order.
  template <class W>
  static void encode(W& w, const std::map<std::string, T>& entries) {
    w.begin_object();
    for (const auto& [key, value] : entries) {
      w.key(key);
      Codec<T>::encode(w, value);
    }
    w.end_object();
  }
};

}  // namespace tovrel::json
