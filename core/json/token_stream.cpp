/*
 * Turns a JSON text or an already parsed tree into the flat token list of a TokenStream. For text,
 * TextTokenizer is the SAX handler of the library's parser, fed through CountingIterator, so
 * consumed_ tells how far the parser has read at each event; it writes tokens, end offsets and any
 * Error token straight into the stream it was given. For a tree, TreeTokenizer walks containers
 * with its own stack and pushes tokens without offsets whose strings point into the tree. Each
 * Token packs kind, string location and end offset into one word, and string_of, signed_of and
 * float_of turn its second word back into a value.
 */
#include "core/json/token_stream.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace tovrel::json {

namespace {

// Hands the text to the parser byte by byte and counts what it has taken, which is how the
// tokenizer learns where each event ends.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  // Every step the parser takes adds one to the shared counter, so consumed_ is the number of
  // bytes read so far.
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Equality looks only at the position, so the end iterator, built on the same counter, stops the
  // parser at the end of the text.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// The parser's message without its own prefix and position (we add ours) and without the quoted
// token it stopped in, which could be part of a secret.
std::string clean_parser_message(const nlohmann::json::exception& ex,
                                 const std::string& last_token) {
  // Errors with id 406 get a fixed message instead of the parser's own text.
  if (ex.id == 406) {
    return "number out of range";
  }
  std::string msg = ex.what();
  // Drops everything up to the first "] ", and for parse errors also everything up to the next ":
  // ", leaving only the reason.
  if (const auto p = msg.find("] "); p != std::string::npos) {
    msg.erase(0, p + 2);
  }
  if (msg.starts_with("parse error")) {
    if (const auto p = msg.find(": "); p != std::string::npos) {
      msg.erase(0, p + 2);
    }
  }
  // With an empty last_token, as run's catch passes, only an empty quoted suffix would match and
  // be removed.
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const auto p = msg.find(quoted); p != std::string::npos) {
    msg.erase(p, quoted.size());
  }
  return msg;
}

}  // namespace

class TextTokenizer {
 public:
  using json = nlohmann::json;

  explicit TextTokenizer(TokenStream& out) : out_(out) {}

  void run() {
    const std::string_view text = out_.source_;
    CountingIterator first(text.data(), &consumed_);
    CountingIterator last(text.data() + text.size(), &consumed_);
    bool ok = false;
    try {
      // sax_parse calls this object's handlers in document order; with strict set, the whole text
      // must be exactly one value.
      ok = json::sax_parse(first, last, this, json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
    } catch (const json::exception& ex) {
      error(clean_parser_message(ex, {}));
      return;
    }
    // A false result means a handler refused or parse_error ran, so an Error token is already last
    // and no End follows it.
    if (ok) {
      out_.push(TokenKind::End, consumed_);
    }
  }

  bool null() { return scalar(TokenKind::Null); }
  bool boolean(bool v) { return scalar(v ? TokenKind::True : TokenKind::False); }
  bool number_integer(json::number_integer_t v) {
    if (v == 0) {
      // Only "-0" arrives here (a plain 0 is unsigned); it is the floating-point negative zero.
      out_.push(TokenKind::Float, number_end(), std::bit_cast<std::uint64_t>(-0.0));
    } else {
      // The cast keeps the two's-complement bits, which signed_of casts back to the same negative
      // value.
      out_.push(TokenKind::Signed, number_end(), static_cast<std::uint64_t>(v));
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    out_.push(TokenKind::Unsigned, number_end(), v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    out_.push(TokenKind::Float, number_end(), std::bit_cast<std::uint64_t>(v));
    return true;
  }
  bool string(json::string_t& s) {
    // consumed_ is just past the closing quote here, which push_text_string relies on to find the
    // characters in the text.
    out_.push_text_string(TokenKind::String, consumed_, std::move(s));
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // not part of JSON text
  bool key(json::string_t& s) {
    out_.push_text_string(TokenKind::Key, consumed_, std::move(s));
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }
  bool parse_error(std::size_t, const std::string& last_token, const json::exception& ex) {
    error(clean_parser_message(ex, last_token));
    return false;
  }

 private:
  bool scalar(TokenKind kind) {
    out_.push(kind, consumed_);
    return true;
  }
  bool open(TokenKind kind) {
    // Refuses the container that would bring depth_ to kMaxDepth: with 128, at most 127 containers
    // can be open at once.
    if (depth_ + 1 >= TokenStream::kMaxDepth) {
      error("recursion limit exceeded");
      return false;
    }
    ++depth_;
    out_.push(kind, consumed_);
    return true;
  }
  bool close(TokenKind kind) {
    --depth_;
    out_.push(kind, consumed_);
    return true;
  }
  void error(const std::string& message) {
    // Clamped to the text's length, so the Error offset never points past the text.
    out_.push_owned_string(TokenKind::Error, std::min(consumed_, out_.source_.size()), message);
  }
  // The parser reads one character past a number unless the text ends there.
  std::size_t number_end() const {
    const std::string_view text = out_.source_;
    // While text remains, the byte after the number was taken too: in "[12,3]" the parser has
    // taken "[12," when it reports 12, so consumed_ is 4 and the number ends at 3.
    if (consumed_ < text.size()) {
      return consumed_ - 1;
    }
    // With consumed_ equal to the text's size, a final digit means the number ran to the end ("12"
    // gives 2), and any other last byte was read past it ("12 " with consumed_ 3 gives 2).
    const char last = text.back();
    return last >= '0' && last <= '9' ? consumed_ : consumed_ - 1;
  }

  TokenStream& out_;
  std::size_t consumed_ = 0;
  std::size_t depth_ = 0;
};

class TreeTokenizer {
 public:
  using json = nlohmann::json;

  explicit TreeTokenizer(TokenStream& out) : out_(out) {}

  // Walks the tree with an explicit stack: a deep tree must not exhaust ours.
  void run(const json& root) {
    value(root);
    while (!stack_.empty()) {
      // top must not be used after value(), whose push_back may move the frames; that is why next
      // is advanced first.
      Frame& top = stack_.back();
      if (top.next == top.node->cend()) {
        const bool is_object = top.node->is_object();
        stack_.pop_back();
        out_.push(is_object ? TokenKind::EndObject : TokenKind::EndArray, kNoOffset);
        continue;
      }
      const auto it = top.next++;
      if (top.node->is_object()) {
        // An object member yields its Key token just before the tokens of its value.
        out_.push_tree_string(TokenKind::Key, it.key());
      }
      value(*it);
    }
    out_.push(TokenKind::End, kNoOffset);
  }

 private:
  struct Frame {
    const json* node;
    // The next member to emit; cend means the container's closing token is due.
    json::const_iterator next;
  };

  void value(const json& v) {
    switch (v.type()) {
      case json::value_t::object:
      case json::value_t::array:
        out_.push(v.is_object() ? TokenKind::BeginObject : TokenKind::BeginArray, kNoOffset);
        // The container's members are emitted later by run's loop, not by recursion.
        stack_.push_back(Frame{&v, v.cbegin()});
        return;
      case json::value_t::string:
        out_.push_tree_string(TokenKind::String, v.get_ref<const json::string_t&>());
        return;
      case json::value_t::boolean:
        out_.push(v.get<bool>() ? TokenKind::True : TokenKind::False, kNoOffset);
        return;
      case json::value_t::number_unsigned:
        out_.push(TokenKind::Unsigned, kNoOffset, v.get<std::uint64_t>());
        return;
      case json::value_t::number_integer: {
        // A tree built in code holds non-negative integers as signed ones too.
        const auto i = v.get<std::int64_t>();
        out_.push(i < 0 ? TokenKind::Signed : TokenKind::Unsigned, kNoOffset,
                  static_cast<std::uint64_t>(i));
        return;
      }
      case json::value_t::number_float:
        out_.push(TokenKind::Float, kNoOffset, std::bit_cast<std::uint64_t>(v.get<double>()));
        return;
      case json::value_t::binary:
        // Binary data, which JSON text cannot hold, appears as an array of its byte values.
        out_.push(TokenKind::BeginArray, kNoOffset);
        for (const auto byte : v.get_binary()) {
          out_.push(TokenKind::Unsigned, kNoOffset, byte);
        }
        out_.push(TokenKind::EndArray, kNoOffset);
        return;
      case json::value_t::null:
      // A discarded value is emitted as null.
      case json::value_t::discarded:
        out_.push(TokenKind::Null, kNoOffset);
        return;
    }
  }

  TokenStream& out_;
  std::vector<Frame> stack_;
};

TokenStream TokenStream::from_text(std::string_view text) {
  TokenStream ts;
  ts.source_ = text;
  ts.from_text_ = true;
  // Refusing sizes at or above kNoEnd keeps every real offset below the all-ones value that means
  // none.
  if (text.size() >= Token::kNoEnd) {
    // Offsets this large cannot be kept; no real document comes near.
    ts.push_owned_string(TokenKind::Error, kNoOffset, "document too large");
    return ts;
  }
  TextTokenizer(ts).run();
  return ts;
}

TokenStream TokenStream::from_value(const nlohmann::json& value) {
  TokenStream ts;
  TreeTokenizer(ts).run(value);
  return ts;
}

static_assert(sizeof(Token) == 16, "a token stays small: long documents hold millions of them");

// Packs kind into bits 0-7, where into bits 8-15 and end above them; any end at or above kNoEnd is
// stored as kNoEnd, which end() reports as kNoOffset.
Token::Token(TokenKind kind, Where where, std::size_t end, std::uint64_t bits)
    : head_(static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(where) << 8) |
            (std::min<std::uint64_t>(end, kNoEnd) << kEndShift)),
      bits_(bits) {}

std::string_view TokenStream::string_of(const Token& t) const {
  switch (t.where()) {
    case Token::kInText:
      // For "ab" ending at offset 4 with length 2, the characters start at 4 - 1 - 2 = 1, just
      // after the opening quote.
      return source_.substr(t.end() - 1 - t.bits_, t.bits_);
    case Token::kByPointer:
      // bits_ holds the address of a string in owned_ or in the tree.
      return *std::bit_cast<const std::string*>(static_cast<std::uintptr_t>(t.bits_));
    default:
      return {};  // not a string
  }
}

std::int64_t TokenStream::signed_of(const Token& t) const {
  return static_cast<std::int64_t>(t.bits_);
}

double TokenStream::float_of(const Token& t) const {
  return std::bit_cast<double>(t.bits_);
}

void TokenStream::push_text_string(TokenKind kind, std::size_t end, std::string&& s) {
  // Without escapes the parsed string is the text just before the closing quote; then the text
  // itself serves and nothing is copied.
  const std::size_t n = s.size();
  // end >= n + 2 leaves room for both quotes and keeps end - 1 - n from wrapping; for the text
  // "a\"b" the parsed a"b differs from the three bytes before the closing quote, so it is copied.
  if (end < Token::kNoEnd && end >= n + 2 && end <= source_.size() && source_[end - 1] == '"' &&
      source_.compare(end - 1 - n, n, s) == 0) {
    tokens_.push_back(Token(kind, Token::kInText, end, n));
    return;
  }
  push_owned_string(kind, end, std::move(s));
}

void TokenStream::push_owned_string(TokenKind kind, std::size_t end, std::string s) {
  const std::string& kept = owned_.emplace_back(std::move(s));
  tokens_.push_back(Token(kind, Token::kByPointer, end, std::bit_cast<std::uintptr_t>(&kept)));
}

void TokenStream::push_tree_string(TokenKind kind, const std::string& s) {
  tokens_.push_back(Token(kind, Token::kByPointer, kNoOffset, std::bit_cast<std::uintptr_t>(&s)));
}

std::string TokenStream::describe(const DecodeError& error) const {
  // Streams from a tree, and errors without a position, get the bare message.
  if (!from_text_ || error.offset == kNoOffset) {
    return error.message;
  }
  const std::size_t offset = std::min(error.offset, source_.size());
  const std::string_view before = source_.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset : offset - (nl + 1);
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tovrel::json
