#pragma once
// A JSON document as a flat list of tokens in document order. From text, every token carries the
// offset just after it, so a decoder can say where it stopped; a malformed text ends in an Error
// token at the place of the fault, so the decoder meets it exactly where a streaming reader
// would. From a parsed tree the tokens carry no offsets.
//
// Large replies are read this way, so a token is kept small (16 bytes) and a string is not
// copied when it can be seen where it already is: in the text when it holds no escape, in the
// tree always. The stream therefore needs its text or tree to stay alive and unchanged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/json/decode_error.hpp"

namespace tovrel::json {

enum class TokenKind : std::uint8_t {
  Null,
  True,
  False,
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // any other number
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  End,    // the document ended after its one value
  Error,  // the text is malformed here; its string is the reader's message
};

class Token {
 public:
  TokenKind kind() const { return static_cast<TokenKind>(head_ & 0xff); }
  // Text offset just after the token (Error: where reading stopped), or kNoOffset.
  std::size_t end() const {
    const std::uint64_t e = head_ >> kEndShift;
    return e == kNoEnd ? kNoOffset : static_cast<std::size_t>(e);
  }

 private:
  friend class TokenStream;

  static constexpr unsigned kEndShift = 16;
  static constexpr std::uint64_t kNoEnd = (std::uint64_t{1} << (64 - kEndShift)) - 1;

  // Where the characters of a String, Key or Error token are.
  enum Where : std::uint8_t {
    kNone,
    kInText,     // bits: the length; the characters end just before the token's closing quote
    kByPointer,  // bits: the address of a std::string that the stream or the tree owns
  };

  Token(TokenKind kind, Where where, std::size_t end, std::uint64_t bits);
  Where where() const { return static_cast<Where>((head_ >> 8) & 0xff); }

  std::uint64_t head_;  // kind (8 bits), where (8 bits), end (48 bits; all ones: none)
  std::uint64_t bits_;  // number payload or string location
};

class TokenStream {
 public:
  // Nesting deeper than this is refused, so that no later walk of the value can exhaust the stack.
  static constexpr std::size_t kMaxDepth = 128;

  TokenStream() = default;
  // Tokens point at strings the stream owns: a move keeps them where they are, a copy would not.
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  TokenStream(TokenStream&&) = default;
  TokenStream& operator=(TokenStream&&) = default;

  // The text must outlive the stream: positions are computed from it, and strings without escapes
  // are read from it.
  static TokenStream from_text(std::string_view text);
  // The value must outlive the stream, unchanged: its strings are read where they are.
  static TokenStream from_value(const nlohmann::json& value);

  const Token& at(std::size_t index) const { return tokens_[index]; }
  std::size_t size() const { return tokens_.size(); }

  std::string_view string_of(const Token& t) const;
  std::uint64_t unsigned_of(const Token& t) const { return t.bits_; }
  std::int64_t signed_of(const Token& t) const;
  double float_of(const Token& t) const;

  bool has_positions() const { return from_text_; }
  std::string_view source() const { return source_; }

  // The error's message, followed by " at line {} column {}" when it has a position. Lines count
  // from 1; the column is the number of bytes before the offset on its line.
  std::string describe(const DecodeError& error) const;

 private:
  friend class TextTokenizer;
  friend class TreeTokenizer;

  void push(TokenKind kind, std::size_t end, std::uint64_t bits = 0) {
    tokens_.push_back(Token(kind, Token::kNone, end, bits));
  }
  // A string that the parser has just read out of the text, ending at `end`.
  void push_text_string(TokenKind kind, std::size_t end, std::string&& s);
  // A string that the stream keeps a copy of.
  void push_owned_string(TokenKind kind, std::size_t end, std::string s);
  // A string of the tree, which outlives the stream.
  void push_tree_string(TokenKind kind, const std::string& s);

  // A deque, so that a long document never needs one huge block, nor a copy of it as it grows.
  std::deque<Token> tokens_;
  std::deque<std::string> owned_;  // element addresses stay put as it grows
  std::string_view source_;
  bool from_text_ = false;
};

}  // namespace tovrel::json
