#pragma once
// Declarative records, read and written by one table. Beside each record, in the record's
// namespace, one function that argument-dependent lookup finds describes its fields in
// declaration order:
//
//   constexpr auto json_record(std::type_identity<PartEtag>) {
//     return json::record<PartEtag>("PartEtag")
//         .field("partNumber", &PartEtag::partNumber)
//         .field("etag", &PartEtag::etag)
//         .field("checksumCrc32", &PartEtag::checksumCrc32, {.aliases = {"checksumCRC32"}});
//   }
//
// The member type decides the presence rule:
// - std::optional<T>: absent or null give none; in the array form it may be left off at the end
//   unless `array_required` is set;
// - T with `defaulted`: absent keeps the member's default; null is refused; it may be left off
//   at the end of the array form;
// - T otherwise: required; absent fails with "missing field `{}`", and the array form must
//   hold it ("invalid length {}, expected struct {} with {} elements").
// The value is read by Codec<T>, or by the codec given as template argument:
// `.field<json::V>("fileSize", &Rec::fileSize)`.
//
// Keys match exactly and in any order; unknown keys are skipped with their values; a field given
// twice (also once under an alias) fails with "duplicate field `{}`" naming its main key. A
// record given as a JSON array holds its values in declaration order; more values than fields
// fail. `.objects_only()` marks a record that has no array form: an array fails as a wrong type.
// `.redacting()` marks a record that can carry a token, a presigned URL or a share link:
// while it is read, failures describe a misplaced string without quoting it. A `V` string that is
// not a number is quoted all the same: the field holds a size or a count, never a secret.
//
// Writing (json::encode with a CompactWriter or a PrettyWriter) follows the same table: an object
// with the members in declaration order, each value by its codec, an optional member without a
// value as null. Two options change that: `omitted_when_none` leaves such a member out, and
// `read_only` marks a member that is read from older files but never written.
//
// A member of a base class may stand in the table of a derived record, so that records which
// share fields share one struct for them and one function that appends their fields:
//
//   template <class Table>
//   constexpr auto with_shared_fields(Table table) {
//     return table.field("a", &Shared::a).field("b", &Shared::b);
//   }

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"
#include "core/json/reader.hpp"

namespace tovrel::json {

struct FieldOptions {
  std::array<std::string_view, 4> aliases{};  // further keys that fill the same field
  bool defaulted = false;          // plain member: absent keeps its default, null is refused
  bool array_required = false;     // optional member that the array form must still hold
  bool omitted_when_none = false;  // optional member: written only when it holds a value
  bool read_only = false;          // never written
};

template <class T>
struct OptionalTraits {
  static constexpr bool kOptional = false;
  using Value = T;
};
template <class T>
struct OptionalTraits<std::optional<T>> {
  static constexpr bool kOptional = true;
  using Value = T;
};

template <class R, class M, class C>
struct FieldSpec {
  static constexpr bool kOptional = OptionalTraits<M>::kOptional;

  std::string_view key;
  M R::*member;
  FieldOptions options;

  constexpr bool matches(std::string_view k) const {
    if (k == key) {
      return true;
    }
    for (const std::string_view alias : options.aliases) {
      if (!alias.empty() && alias == k) {
        return true;
      }
    }
    return false;
  }
  constexpr bool required() const { return !kOptional && !options.defaulted; }
  constexpr bool may_be_left_off_in_array() const {
    return kOptional ? !options.array_required : options.defaulted;
  }

  DecodeStatus decode(Reader& r, R& out) const {
    M& m = out.*member;
    if constexpr (kOptional) {
      if (r.peek().kind() == TokenKind::Null) {
        r.advance();
        m.reset();
        return {};
      }
      return C::decode(r, m.emplace());
    } else {
      return C::decode(r, m);
    }
  }

  // The member and its value, unless the options leave it out; `value` is the member's value or,
  // for encode_fields, one given in its place.
  template <class W, class Value>
  void encode_value(W& w, const Value& value) const {
    static_assert(
        std::is_same_v<Value, M> || (std::is_same_v<M, std::string> &&
                                     std::is_convertible_v<const Value&, std::string_view>),
        "a value of the member's type");
    if (options.read_only) {
      return;
    }
    if constexpr (kOptional) {
      if (!value) {
        if (!options.omitted_when_none) {
          w.key(key);
          w.null();
        }
        return;
      }
      w.key(key);
      C::encode(w, *value);
    } else {
      w.key(key);
      C::encode(w, value);
    }
  }

  template <class W>
  void encode(W& w, const R& in) const {
    encode_value(w, in.*member);
  }
};

template <class R, class... Fields>
struct RecordSpec {
  std::string_view name;  // errors say "struct " + name
  bool redacts = false;
  bool object_only = false;
  std::tuple<Fields...> fields;

  constexpr RecordSpec redacting() const {
    RecordSpec copy = *this;
    copy.redacts = true;
    return copy;
  }

  constexpr RecordSpec objects_only() const {
    RecordSpec copy = *this;
    copy.object_only = true;
    return copy;
  }

  // `member` may belong to R or to a base class of R.
  template <class C = void, class M, class Owner>
  requires std::is_base_of_v<Owner, R>
  constexpr auto field(std::string_view key, M Owner::*member, FieldOptions options = {}) const {
    using Value = typename OptionalTraits<M>::Value;
    using F = FieldSpec<R, M, std::conditional_t<std::is_void_v<C>, Codec<Value>, C>>;
    M R::*const own = member;
    return RecordSpec<R, Fields..., F>{name, redacts, object_only,
                                       std::tuple_cat(fields, std::tuple<F>(F{key, own, options}))};
  }
};

template <class R>
constexpr RecordSpec<R> record(std::string_view name) {
  return RecordSpec<R>{name, false, false, {}};
}

template <class T>
concept Record = requires {
  json_record(std::type_identity<T>{});
};

namespace detail {

inline std::string struct_expectation(std::string_view name) {
  return "struct " + std::string(name);
}

inline std::string array_expectation(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

template <class Shape, class Fn, std::size_t... I>
void for_field_at(const Shape& shape, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  (void)((index == I && (fn(std::get<I>(shape.fields)), true)) || ...);
}

// Calls fn with the index-th field of the shape.
template <class R, class... Fs, class Fn>
void with_field(const RecordSpec<R, Fs...>& shape, std::size_t index, Fn&& fn) {
  for_field_at(shape, index, std::forward<Fn>(fn), std::index_sequence_for<Fs...>{});
}

template <class R, class... Fs>
std::size_t field_index(const RecordSpec<R, Fs...>& shape, std::string_view key) {
  std::size_t found = sizeof...(Fs);
  std::size_t i = 0;
  auto check = [&](const auto& f) {
    if (found == sizeof...(Fs) && f.matches(key)) {
      found = i;
    }
    ++i;
  };
  std::apply([&](const auto&... f) { (check(f), ...); }, shape.fields);
  return found;
}

template <class R, class... Fs>
DecodeStatus decode_object(Reader& r, R& out, const RecordSpec<R, Fs...>& shape) {
  constexpr std::size_t n = sizeof...(Fs);
  r.advance();  // past "{"
  std::array<bool, n> seen{};
  const Token* end = nullptr;
  while (end == nullptr) {
    const Token& t = r.peek();
    if (t.kind() == TokenKind::EndObject) {
      end = &t;
      r.advance();
      break;
    }
    if (t.kind() == TokenKind::Error) {
      return std::unexpected(r.syntax_error(t));
    }
    const Token& key = t;
    const std::size_t index = field_index(shape, r.string_of(key));
    r.advance();
    if (index == n) {
      if (auto st = r.skip_value(); !st) {
        return st;
      }
      continue;
    }
    DecodeStatus st;
    with_field(shape, index, [&](const auto& f) {
      if (seen[index]) {
        st = std::unexpected(r.duplicate_field(f.key, key));
      } else {
        seen[index] = true;
        st = f.decode(r, out);
      }
    });
    if (!st) {
      return st;
    }
  }
  DecodeStatus st;
  for (std::size_t i = 0; i < n && st; ++i) {
    with_field(shape, i, [&](const auto& f) {
      if (!seen[i] && f.required()) {
        st = std::unexpected(r.missing_field(f.key, *end));
      }
    });
  }
  return st;
}

template <class R, class... Fs>
DecodeStatus decode_array(Reader& r, R& out, const RecordSpec<R, Fs...>& shape) {
  constexpr std::size_t n = sizeof...(Fs);
  r.advance();  // past "["
  std::size_t found = 0;
  const Token* end = nullptr;
  DecodeStatus st;
  for (std::size_t i = 0; i < n && st; ++i) {
    if (end == nullptr) {
      const Token& t = r.peek();
      if (t.kind() == TokenKind::Error) {
        return std::unexpected(r.syntax_error(t));
      }
      if (t.kind() == TokenKind::EndArray) {
        end = &t;
        r.advance();
      }
    }
    with_field(shape, i, [&](const auto& f) {
      if (end == nullptr) {
        st = f.decode(r, out);
        ++found;
      } else if (!f.may_be_left_off_in_array()) {
        st = std::unexpected(r.invalid_length(found, array_expectation(shape.name, n), *end));
      }
    });
  }
  if (!st || end != nullptr) {
    return st;
  }
  const Token& t = r.peek();
  if (t.kind() == TokenKind::EndArray) {
    r.advance();
    return {};
  }
  if (t.kind() == TokenKind::Error) {
    return std::unexpected(r.syntax_error(t));
  }
  return std::unexpected(r.trailing_characters());
}

template <class W, class R, class... Fs>
void encode_record(W& w, const R& value, const RecordSpec<R, Fs...>& shape) {
  w.begin_object();
  std::apply([&](const auto&... f) { (f.encode(w, value), ...); }, shape.fields);
  w.end_object();
}

template <class W, class Fields, std::size_t... I, class... Values>
void encode_given(W& w, const Fields& fields, std::index_sequence<I...>, const Values&... values) {
  w.begin_object();
  (std::get<I>(fields).encode_value(w, values), ...);
  w.end_object();
}

template <class R, class... Fs>
DecodeStatus decode_record(Reader& r, R& out, const RecordSpec<R, Fs...>& shape) {
  auto first = r.peek_value();
  if (!first) {
    return std::unexpected(first.error());
  }
  Reader::RedactScope scope(r, shape.redacts);
  switch ((*first)->kind()) {
    case TokenKind::BeginObject:
      return decode_object(r, out, shape);
    case TokenKind::BeginArray:
      if (shape.object_only) {
        return std::unexpected(r.invalid_type(**first, struct_expectation(shape.name)));
      }
      return decode_array(r, out, shape);
    default:
      return std::unexpected(r.invalid_type(**first, struct_expectation(shape.name)));
  }
}

}  // namespace detail

// Reads a record by a shape held in a variable rather than found through json_record, e.g. in
// the static decode of a codec for a record whose own header cannot describe it.
template <class R, class... Fs>
DecodeStatus decode_record(Reader& r, R& out, const RecordSpec<R, Fs...>& shape) {
  return detail::decode_record(r, out, shape);
}

template <Record R>
struct Codec<R> {
  static constexpr auto kSpec = json_record(std::type_identity<R>{});
  static DecodeStatus decode(Reader& r, R& out) { return detail::decode_record(r, out, kSpec); }
  template <class W>
  static void encode(W& w, const R& value) {
    detail::encode_record(w, value, kSpec);
  }
};

// Writes value to w (a CompactWriter or a PrettyWriter) by its codec; a record by its table.
template <class T, class W>
void encode(W& w, const T& value) {
  Codec<T>::encode(w, value);
}

// The start of record R's object up to one of its members: "{", the members before it and that
// member's key. The caller writes the member's value and what follows, and closes the object;
// so a file that grows at its end can keep its unchanged front.
template <Record R, class W, class M>
void encode_head(W& w, const R& value, M R::*until) {
  w.begin_object();
  bool reached = false;
  auto one = [&](const auto& f) {
    if (reached) {
      return;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, M R::*>) {
      if (f.member == until) {
        reached = true;
        w.key(f.key);
        return;
      }
    }
    f.encode(w, value);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Codec<R>::kSpec.fields);
}

// Record R's object from values given one by one in the table's order, for a caller that holds
// them apart and need not copy them into an R first. Each value has its member's type (a text
// may be any string view).
template <Record R, class W, class... Values>
void encode_fields(W& w, const Values&... values) {
  constexpr auto& fields = Codec<R>::kSpec.fields;
  static_assert(sizeof...(Values) == std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>,
                "one value per field");
  detail::encode_given(w, fields, std::index_sequence_for<Values...>{}, values...);
}

}  // namespace tovrel::json
