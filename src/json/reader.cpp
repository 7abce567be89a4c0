/*
 * Reads JSON text in one forward pass over `input_`, with `index_` as the cursor, into generic
 * values, typed scalars, records and tagged unions, or skips values that are not wanted. The read_
 * methods pass whitespace, choose by the next byte and leave the bytes of a scalar to the parse_
 * methods. Arrays and objects go through read_container, which counts the depth, lends an
 * ArrayReader or ObjectReader to a visitor and then looks for the closing bracket. The visitor
 * must alternate between asking for the next element or name and reading its value. A fault ends
 * the read, and finish checks that nothing follows the document.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "base/utf8.h"

namespace brindlex::json {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The end of input, an empty optional, is no digit, so the digit loops below stop there without a
// check of their own.
bool is_digit(std::optional<unsigned char> c) { return c && is_digit(*c); }
bool is_exponent_mark(std::optional<unsigned char> c) { return c == 'e' || c == 'E'; }

// Returns -1 for a byte that is no hex digit; parse_hex_escape tests for it.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text (a JSON number) is at least 1 in magnitude; used
// only to tell overflow from underflow, both of which are far from 1.
bool magnitude_at_least_one(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const std::size_t exponent_at = text.find_first_of("eE");
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    // std::from_chars accepts a minus but not a plus, so the plus has to go first or the exponent
    // would stay 0.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    text = text.substr(0, exponent_at);
  }
  const std::string_view integer = text.substr(0, text.find('.'));
  // A JSON integer part other than "0" starts with a nonzero digit, so its length less one is the
  // decimal power of that digit. For "1e400" the sum is 0 + 400, which is not negative, so the
  // number is at least 1.
  if (integer != "0") return static_cast<long long>(integer.size()) - 1 + exponent >= 0;
  const std::string_view fraction = text.substr(std::min(text.size(), integer.size() + 1));
  // Here the first nonzero digit stands behind the point. In "0.001e-400" two zeros precede it,
  // giving -400 - 2 - 1 = -403, so the magnitude is below 1. The std::min covers a fraction
  // without a nonzero digit, where the search finds nothing.
  const std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
  return exponent - static_cast<long long>(zeros) - 1 >= 0;
}

// Reads every element left in `array` with `read` (Reader& -> ReadResult<T>).
template <class T, class Read>
ReadResult<void> read_elements(ArrayReader& array, Read read, std::vector<T>& out) {
  // next() has to come before each element, since it takes the comma and tells the end. After a
  // fault `out` still holds the elements read before it; the callers return the fault and drop
  // them.
  while (true) {
    const auto more = array.next();
    if (!more) return read_fail(more.error());
    if (!*more) return {};
    auto element = read(array.reader());
    if (!element) return read_fail(std::move(element.error()));
    out.push_back(std::move(*element));
  }
}

std::string describe_number(const std::variant<std::uint64_t, std::int64_t, double>& number) {
  if (const auto* n = std::get_if<std::uint64_t>(&number)) return describe_unsigned(*n);
  if (const auto* n = std::get_if<std::int64_t>(&number)) return describe_signed(*n);
  return describe_float(std::get<double>(number));
}

}  // namespace

// --- bytes and places

std::optional<unsigned char> Reader::peek() const {
  if (index_ >= input_.size()) return std::nullopt;
  // Unsigned, so that bytes from 0x80 on compare as large values instead of turning negative where
  // char is signed.
  return static_cast<unsigned char>(input_[index_]);
}

std::optional<unsigned char> Reader::next() {
  const auto c = peek();
  if (c) ++index_;
  return c;
}

std::optional<unsigned char> Reader::skip_whitespace() {
  while (true) {
    const auto c = peek();
    // At the end of input `c` is empty and differs from all four, so the loop ends there too and
    // the caller gets nullopt.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    eat();
  }
}

Position Reader::position_of(std::size_t index) const {
  const std::string_view before = input_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines = std::count(before.begin(), before.begin() + line_start, '\n');
  return Position{static_cast<std::size_t>(lines) + 1, index - line_start};
}

Position Reader::position() const { return position_of(index_); }

ReadError Reader::error(Syntax fault) const { return ReadError(std::string(syntax_message(fault)), position()); }

// Faults at a byte looked at but not taken name that byte's own column.
ReadError Reader::peek_error(Syntax fault) const {
  // Counting the byte under the cursor as taken makes its column the one named. At the end there
  // is no such byte, and the std::min keeps the index within the input.
  return ReadError(std::string(syntax_message(fault)), position_of(std::min(index_ + 1, input_.size())));
}

ReadError Reader::fix_position(ReadError error) const { return std::move(error).placed_at(position()); }

// The count has to stay above 0: with 3 left, two nested containers are entered and the third is
// refused. A success has to be paired with leave().
bool Reader::enter() { return --remaining_depth_ > 0; }

// To be called after the document's value has been read; only whitespace may remain.
ReadResult<void> Reader::finish() {
  if (skip_whitespace()) return read_fail(peek_error(Syntax::TrailingCharacters));
  return {};
}

// A value of the wrong kind: read a scalar to describe it, but leave an
// array or object where it is.
ReadError Reader::peek_invalid_type(std::string_view expecting) {
  std::string found;
  // Expects the cursor on the first byte of the value. Taking a scalar moves the cursor past it,
  // so the type fault is placed at the scalar's end; an array or object stays untaken and the
  // place lies before its bracket. A scalar that is itself malformed gives its syntax fault
  // instead of the type fault.
  switch (peek().value_or(0)) {
    case 'n':
      eat();
      if (auto ident = parse_ident("ull"); !ident) return ident.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto ident = parse_ident("rue"); !ident) return ident.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto ident = parse_ident("alse"); !ident) return ident.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto text = parse_string();
      if (!text) return text.error();
      found = describe_string(*text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      const bool negative = peek() == '-';
      if (!negative && !is_digit(peek())) return peek_error(Syntax::ExpectedSomeValue);
      if (negative) eat();
      auto number = parse_number(!negative);
      if (!number) return number.error();
      found = describe_number(*number);
      break;
    }
  }
  return fix_position(invalid_type(found, expecting));
}

// --- scalars

ReadResult<void> Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    // The byte is taken before it is compared, so the place is that of the wrong byte: a text
    // "nul!" fails at column 4.
    const auto c = next();
    if (!c) return read_fail(error(Syntax::EofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return read_fail(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

// After the sign (taken by the caller when negative). Integers stay
// integers while they fit in 64 bits; everything else is a double.
ReadResult<Reader::Number> Reader::parse_number(bool positive) {
  // Points at the sign when there was one, so that convert_float later sees the number with its
  // sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  const auto first = next();
  if (!first) return read_fail(error(Syntax::EofWhileParsingValue));
  std::uint64_t significand = 0;
  if (*first == '0') {
    // A leading 0 must be the whole integer part: "01" is refused, while "0.1" and "0e1" go on
    // below.
    if (is_digit(peek())) return read_fail(peek_error(Syntax::InvalidNumber));
  } else if (is_digit(*first)) {
    significand = *first - '0';
    while (is_digit(peek())) {
      const unsigned digit = *peek() - '0';
      // Tested before multiplying, because unsigned arithmetic would wrap silently. After
      // 1844674407370955161 a digit 5 makes the bound that same number and passes, reaching
      // 18446744073709551615; a digit 6 lowers the bound by one, and the number goes on as a
      // double.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return parse_long_integer(positive, start);
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return read_fail(error(Syntax::InvalidNumber));
  }
  ReadResult<double> real = 0.0;
  if (peek() == '.') {
    real = parse_fraction(positive, significand == 0, start);
  } else if (is_exponent_mark(peek())) {
    real = parse_exponent(positive, significand == 0, start);
  } else if (positive) {
    return Number(significand);
  } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
    // The bound above admits 2^63, whose complement plus one is the lowest std::int64_t. Negating
    // it as a signed number would overflow.
    return Number(static_cast<std::int64_t>(~significand + 1));
  } else {
    // Two cases arrive here: "-0", which becomes a double because an integer cannot hold the sign
    // of a zero, and a negative integer below -2^63.
    real = convert_float(positive, start);
  }
  if (!real) return read_fail(std::move(real.error()));
  return Number(*real);
}

// Takes over with the cursor on the digit that did not fit. The remaining digits are passed over
// without being summed, since convert_float reads them again from `start`. `zero` is passed as
// false because a significand about to overflow cannot be 0.
ReadResult<Reader::Number> Reader::parse_long_integer(bool positive, std::size_t start) {
  while (is_digit(peek())) eat();
  ReadResult<double> real = 0.0;
  if (peek() == '.') {
    real = parse_fraction(positive, false, start);
  } else if (is_exponent_mark(peek())) {
    real = parse_exponent(positive, false, start);
  } else {
    real = convert_float(positive, start);
  }
  if (!real) return read_fail(std::move(real.error()));
  return Number(*real);
}

// `zero`: every digit so far is 0.
ReadResult<double> Reader::parse_fraction(bool positive, bool zero, std::size_t start) {
  eat();
  bool any_digit = false;
  while (is_digit(peek())) {
    // Matters only when an exponent later leaves 32 bits: it separates "0.00e99999999999", which
    // reads as 0, from "0.01e99999999999", which is refused.
    zero = zero && peek() == '0';
    any_digit = true;
    eat();
  }
  // What stands in the digit's place decides the fault: "1.x" is an invalid number, while "1." at
  // the end of input is a value cut short.
  if (!any_digit) return read_fail(peek_error(peek() ? Syntax::InvalidNumber : Syntax::EofWhileParsingValue));
  if (is_exponent_mark(peek())) return parse_exponent(positive, zero, start);
  return convert_float(positive, start);
}

ReadResult<double> Reader::parse_exponent(bool positive, bool zero, std::size_t start) {
  eat();
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  const auto first = next();
  if (!first) return read_fail(error(Syntax::EofWhileParsingValue));
  if (!is_digit(*first)) return read_fail(error(Syntax::InvalidNumber));
  // Summed only to notice an exponent that leaves 32 bits; the value itself comes from
  // convert_float, which reads the text again.
  std::int32_t exponent = *first - '0';
  while (is_digit(peek())) {
    const int digit = *peek() - '0';
    eat();
    // After 214748364 a digit 7 still fits and an 8 does not. The digit has been taken already, so
    // a range fault names its column.
    if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      // An exponent beyond 32 bits: infinity is refused, anything else is 0.
      if (!zero && positive_exponent) return read_fail(error(Syntax::NumberOutOfRange));
      while (is_digit(peek())) eat();
      return positive ? 0.0 : -0.0;
    }
    exponent = exponent * 10 + digit;
  }
  return convert_float(positive, start);
}

// The number's whole text, correctly rounded.
ReadResult<double> Reader::convert_float(bool positive, std::size_t start) {
  const std::string_view text = input_.substr(start, index_ - start);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reports too large and too small with the same code, so the text has to decide:
  // "1e400" is refused, while "1e-400" reads as 0 and keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(text)) return read_fail(error(Syntax::NumberOutOfRange));
    return positive ? 0.0 : -0.0;
  }
  // from_chars stops at the first byte it cannot use, so a conversion that ends early would
  // otherwise pass with only part of the number.
  if (ec != std::errc() || end != text.data() + text.size()) return read_fail(error(Syntax::InvalidNumber));
  if (std::isinf(value)) return read_fail(error(Syntax::NumberOutOfRange));
  return value;
}

// After the opening quote; up to and with the closing one.
ReadResult<std::string> Reader::parse_string() {
  std::string out;
  while (true) {
    // Plain ASCII is gathered as a run and appended at once. The inner loop stops at a byte that
    // needs a decision: a quote, a backslash, a control byte or the start of a multi-byte
    // character.
    const std::size_t run = index_;
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++index_;
    }
    out.append(input_.substr(run, index_ - run));
    const auto c = peek();
    if (!c) return read_fail(error(Syntax::EofWhileParsingString));
    if (*c == '"') {
      eat();
      return out;
    }
    if (*c == '\\') {
      eat();
      if (auto escape = parse_escape(out); !escape) return read_fail(std::move(escape.error()));
    } else if (*c < 0x20) {
      // Taken first, so that the fault names the control character's own column.
      eat();
      return read_fail(error(Syntax::ControlCharacterWhileParsingString));
    } else {
      // The bytes of an accepted character are copied as they stand, and `length` moves the cursor
      // past all of them, so the next run starts on a new character.
      const auto ch = decode_utf8(input_.substr(index_));
      if (!ch) return read_fail(error(Syntax::InvalidUnicodeCodePoint));
      out.append(input_.substr(index_, ch->length));
      index_ += ch->length;
    }
  }
}

ReadResult<void> Reader::parse_escape(std::string& out) {
  const auto c = next();
  if (!c) return read_fail(error(Syntax::EofWhileParsingString));
  switch (*c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return read_fail(error(Syntax::InvalidEscape));
  }
  return {};
}

// After "\u": one escape, or a surrogate pair of two.
ReadResult<void> Reader::parse_unicode_escape(std::string& out) {
  const auto lead = parse_hex_escape();
  if (!lead) return read_fail(lead.error());
  // A low surrogate cannot come first. This and a high surrogate followed by something other than
  // a low one give the same fault.
  if (*lead >= 0xDC00 && *lead <= 0xDFFF) return read_fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
  if (*lead < 0xD800 || *lead > 0xDBFF) {
    append_utf8(out, *lead);
    return {};
  }
  // A high surrogate means nothing alone, so the next two bytes must be a backslash and a `u`.
  // Each is taken before it is compared, which puts the fault on the byte that differs.
  for (const unsigned char expected : {'\\', 'u'}) {
    const auto c = peek();
    if (!c) return read_fail(error(Syntax::EofWhileParsingString));
    eat();
    if (*c != expected) return read_fail(error(Syntax::UnexpectedEndOfHexEscape));
  }
  const auto trail = parse_hex_escape();
  if (!trail) return read_fail(trail.error());
  if (*trail < 0xDC00 || *trail > 0xDFFF) return read_fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
  // Each half carries ten bits. For D83D and DE00 the parts are 0x3D and 0x200, which join to
  // 0xF600; adding 0x10000 gives U+1F600.
  append_utf8(out, ((char32_t{*lead} - 0xD800) << 10 | (char32_t{*trail} - 0xDC00)) + 0x10000);
  return {};
}

ReadResult<std::uint16_t> Reader::parse_hex_escape() {
  // Too little input moves the cursor to the end, so the fault is placed there and not at the
  // first digit. The check also keeps the loop below within the input.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return read_fail(error(Syntax::EofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    // All four bytes are looked at even after a bad one, and `valid` remembers it; `value` is then
    // meaningless and is not returned. The cursor passes all four before the fault is made, so its
    // place is the last of them.
    const int digit = hex_value(static_cast<unsigned char>(input_[index_ + i]));
    valid = valid && digit >= 0;
    value = value * 16 + digit;
  }
  index_ += 4;
  if (!valid) return read_fail(error(Syntax::InvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// Nested arrays and objects come back here through read_container, so the depth of the recursion
// is bounded by enter().
ReadResult<Value> Reader::read_value() {
  const auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat();
      if (auto ident = parse_ident("ull"); !ident) return read_fail(std::move(ident.error()));
      return Value(Null{});
    case 't':
      eat();
      if (auto ident = parse_ident("rue"); !ident) return read_fail(std::move(ident.error()));
      return Value(true);
    case 'f':
      eat();
      if (auto ident = parse_ident("alse"); !ident) return read_fail(std::move(ident.error()));
      return Value(false);
    case '"': {
      eat();
      auto text = parse_string();
      if (!text) return read_fail(std::move(text.error()));
      return Value(std::move(*text));
    }
    case '[': {
      Array elements;
      // The expecting text and the object visitor can stay empty: the bracket has just been seen,
      // so read_container does not reach the type fault that would use them.
      auto read = read_container(
          {}, {}, [&](ArrayReader& array) { return read_elements(array, std::mem_fn(&Reader::read_value), elements); });
      if (!read) return read_fail(std::move(read.error()));
      return Value(std::move(elements));
    }
    case '{': {
      Object members;
      auto read = read_container({},
                                 [&](ObjectReader& object) -> ReadResult<void> {
                                   while (true) {
                                     auto name = object.next_name();
                                     if (!name) return read_fail(std::move(name.error()));
                                     if (!*name) return {};
                                     if (auto colon = object.colon(); !colon) return colon;
                                     auto value = read_value();
                                     if (!value) return read_fail(std::move(value.error()));
                                     // Members are kept in the order of the text, and a repeated
                                     // name is kept each time it occurs; duplicates are not
                                     // refused here.
                                     members.push_back(ObjectMember{std::move(**name), std::move(*value)});
                                   }
                                 },
                                 {});
      if (!read) return read_fail(std::move(read.error()));
      return Value(std::move(members));
    }
    default: break;
  }
  const bool negative = *c == '-';
  if (!negative && !is_digit(*c)) return read_fail(peek_error(Syntax::ExpectedSomeValue));
  if (negative) eat();
  auto number = parse_number(!negative);
  if (!number) return read_fail(std::move(number.error()));
  // Keeps the kind that parse_number chose: 1 stays unsigned, -1 signed and 1.0 a double.
  return std::visit([](auto n) { return Value(n); }, *number);
}

ReadResult<std::string> Reader::read_string(std::string_view expecting) {
  const auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  if (*c != '"') return read_fail(peek_invalid_type(expecting));
  eat();
  return parse_string();
}

// Reads a number of any kind and judges it afterwards, so the fault is placed behind it. For u16,
// 70000 and -5 are integers of the wrong value and give "invalid value". 1.0 is a double and gives
// "invalid type", and so does an integer of 2^64 or more, which parse_number has turned into a
// double.
ReadResult<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  const auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  const bool negative = *c == '-';
  if (!negative && !is_digit(*c)) return read_fail(peek_invalid_type(expecting));
  if (negative) eat();
  const auto number = parse_number(!negative);
  if (!number) return read_fail(number.error());
  if (const auto* n = std::get_if<std::uint64_t>(&*number); n && *n <= max) return *n;
  if (std::holds_alternative<double>(*number))
    return read_fail(fix_position(invalid_type(describe_number(*number), expecting)));
  return read_fail(fix_position(invalid_value(describe_number(*number), expecting)));
}

ReadResult<std::uint16_t> Reader::read_u16() {
  const auto n = read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return read_fail(n.error());
  // The cast loses nothing, because read_unsigned has refused values above the maximum passed to
  // it.
  return static_cast<std::uint16_t>(*n);
}

ReadResult<std::uint32_t> Reader::read_u32() {
  const auto n = read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return read_fail(n.error());
  return static_cast<std::uint32_t>(*n);
}

ReadResult<std::uint64_t> Reader::read_u64() { return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"); }

ReadResult<bool> Reader::read_bool() {
  const auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  if (*c != 't' && *c != 'f') return read_fail(peek_invalid_type("a boolean"));
  eat();
  // `c` is a copy, so it still tells the two words apart after the cursor has moved on.
  if (auto ident = parse_ident(*c == 't' ? "rue" : "alse"); !ident) return read_fail(ident.error());
  return *c == 't';
}

ReadResult<std::vector<std::string>> Reader::read_string_list() {
  std::vector<std::string> list;
  // With no object visitor, an object is refused as a "map" where a sequence was expected.
  auto read = read_container("a sequence", {}, [&](ArrayReader& array) {
    return read_elements(array, std::mem_fn(&Reader::read_text), list);
  });
  if (!read) return read_fail(std::move(read.error()));
  return list;
}

// --- skipping, without recursion: `open` holds the brackets of the arrays
// and objects entered, innermost last.

ReadResult<void> Reader::skip_value() {
  // Nesting grows this string and not the call stack, so enter() is not needed here. For
  // [1,{"a":2}] it holds "[" while 1 is skipped and "[{" while 2 is skipped; the two closing
  // brackets then empty it and the skip ends.
  std::string open;
  while (true) {
    const auto c = skip_whitespace();
    if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
    std::optional<unsigned char> opened;
    // Starts out as a success, so an opening bracket passes the check after the switch.
    ReadResult<void> scalar;
    switch (*c) {
      case 'n':
        eat();
        scalar = parse_ident("ull");
        break;
      case 't':
        eat();
        scalar = parse_ident("rue");
        break;
      case 'f':
        eat();
        scalar = parse_ident("alse");
        break;
      case '"':
        eat();
        scalar = skip_string();
        break;
      case '[':
      case '{':
        eat();
        opened = *c;
        break;
      case '-':
        eat();
        scalar = skip_number();
        break;
      default:
        if (!is_digit(*c)) return read_fail(peek_error(Syntax::ExpectedSomeValue));
        scalar = skip_number();
        break;
    }
    if (!scalar) return scalar;

    // A comma may follow a finished value but not an opening bracket. After an opening bracket,
    // anything but its closing one leaves the loop below and is judged as a value or a name, so
    // "[," fails with "expected value".
    bool accept_comma = !opened;
    unsigned char frame;
    if (opened) {
      frame = *opened;
    } else if (open.empty()) {
      return {};
    } else {
      // The innermost container is taken off while the byte after its value is judged, and is
      // pushed back at the end of the outer loop if it goes on.
      frame = open.back();
      open.pop_back();
    }
    // Close every container that ends here; stop before the next value.
    while (true) {
      const auto after = skip_whitespace();
      if (after == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (after == ']' && frame == '[') || (after == '}' && frame == '{');
      if (!after) {
        return read_fail(peek_error(frame == '[' ? Syntax::EofWhileParsingList : Syntax::EofWhileParsingObject));
      }
      if (!closes) {
        if (!accept_comma) break;
        return read_fail(peek_error(frame == '[' ? Syntax::ExpectedListCommaOrEnd : Syntax::ExpectedObjectCommaOrEnd));
      }
      eat();
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      // The container just closed is itself a finished value of the one around it, so a comma may
      // follow now.
      accept_comma = true;
    }
    // In an object the name and colon are passed here, so the outer loop starts on a value in both
    // kinds of container. A closing brace right after a comma also ends up here and fails as a key
    // that is not a string.
    if (frame == '{') {
      const auto quote = skip_whitespace();
      if (quote != '"') {
        return read_fail(peek_error(quote ? Syntax::KeyMustBeAString : Syntax::EofWhileParsingObject));
      }
      eat();
      if (auto name = skip_string(); !name) return name;
      const auto colon = skip_whitespace();
      if (colon != ':') return read_fail(peek_error(colon ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject));
      eat();
    }
    open.push_back(static_cast<char>(frame));
  }
}

// Skipped strings are checked for their syntax only, not for UTF-8.
ReadResult<void> Reader::skip_string() {
  while (true) {
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    const auto c = peek();
    if (!c) return read_fail(error(Syntax::EofWhileParsingString));
    if (*c == '"') {
      eat();
      return {};
    }
    if (*c != '\\') return read_fail(error(Syntax::ControlCharacterWhileParsingString));
    eat();
    const auto escape = next();
    if (!escape) return read_fail(error(Syntax::EofWhileParsingString));
    if (*escape == 'u') {
      // Only the four hex digits are checked; whether surrogates form a pair is not.
      if (auto hex = parse_hex_escape(); !hex) return read_fail(hex.error());
    } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(*escape)) == std::string_view::npos) {
      return read_fail(error(Syntax::InvalidEscape));
    }
  }
}

// After the sign, if any. Checks the syntax only; no value, no range.
ReadResult<void> Reader::skip_number() {
  const auto first = next();
  if (first == '0') {
    if (is_digit(peek())) return read_fail(peek_error(Syntax::InvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek())) eat();
  } else {
    return read_fail(error(Syntax::InvalidNumber));
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return read_fail(peek_error(Syntax::InvalidNumber));
    while (is_digit(peek())) eat();
  }
  if (is_exponent_mark(peek())) return skip_exponent();
  return {};
}

ReadResult<void> Reader::skip_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  // The byte is taken by next(), so the fault names it. The end of input counts as no digit and
  // gives the same fault.
  if (!is_digit(next())) return read_fail(error(Syntax::InvalidNumber));
  while (is_digit(peek())) eat();
  return {};
}

// --- containers

ReadResult<void> Reader::end_array() {
  // Runs after the visitor, so an element still waiting means that the visitor stopped early. When
  // a record of two members is read from [1,2,3], ",3]" is left: the comma is taken and the fault
  // names the 3 as trailing characters.
  const auto c = skip_whitespace();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    const bool comma_before_end = skip_whitespace() == ']';
    return read_fail(peek_error(comma_before_end ? Syntax::TrailingComma : Syntax::TrailingCharacters));
  }
  return read_fail(peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingList));
}

ReadResult<void> Reader::end_object() {
  const auto c = skip_whitespace();
  if (c == '}') {
    eat();
    return {};
  }
  // The object visitors in this source succeed only at the closing brace, so after them a comma is
  // met here only when they have failed, and read_container then reports their fault instead of
  // this one.
  if (c == ',') return read_fail(peek_error(Syntax::TrailingComma));
  return read_fail(peek_error(c ? Syntax::TrailingCharacters : Syntax::EofWhileParsingObject));
}

ReadResult<void> Reader::read_container(std::string_view expecting, const ObjectVisitor& on_object,
                                        const ArrayVisitor& on_array) {
  const auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  // An empty visitor means that its form is not accepted; the bracket then counts as a value of
  // the wrong type.
  const bool array = *c == '[' && on_array;
  if (!array && !(*c == '{' && on_object)) return read_fail(peek_invalid_type(expecting));
  // The limit is checked before the bracket is taken, so the fault names it.
  if (!enter()) return read_fail(peek_error(Syntax::RecursionLimitExceeded));
  eat();
  ReadResult<void> visited;
  if (array) {
    ArrayReader elements(*this);
    visited = on_array(elements);
  } else {
    ObjectReader members(*this);
    visited = on_object(members);
  }
  // Called whether or not the visitor succeeded, to pair with the enter() above.
  leave();
  // The closing bracket is looked for even after a fault of the visitor,
  // whose fault then wins and is placed after it.
  auto ended = array ? end_array() : end_object();
  // A fault that was placed further in keeps its place; only one without a place, such as a
  // missing field, takes the position reached here.
  if (!visited) return read_fail(fix_position(std::move(visited.error())));
  if (!ended) return read_fail(fix_position(std::move(ended.error())));
  return {};
}

ReadResult<void> Reader::read_record(std::string_view expecting, std::initializer_list<StreamMember> list) {
  const std::span<const StreamMember> members(list.begin(), list.size());
  const auto on_object = [&](ObjectReader& object) -> ReadResult<void> {
    std::vector<bool> seen(members.size());
    while (true) {
      auto name = object.next_name();
      if (!name) return read_fail(std::move(name.error()));
      if (!*name) return detail::settle_missing(members, seen);
      const std::size_t i = detail::find_member(members, **name);
      // Checked before the colon and the value, so a repeated member fails without its target
      // being written again. An unknown name has the index members.size(), which is why each use
      // of `seen` is guarded; repeats of it pass.
      if (i < members.size() && seen[i]) return read_fail(duplicate_field(members[i].name));
      if (auto colon = object.colon(); !colon) return colon;
      // An unknown member is passed over without building a value, but its syntax is still
      // checked.
      auto read = i < members.size() ? members[i].read(*this) : skip_value();
      if (!read) return read;
      if (i < members.size()) seen[i] = true;
    }
  };
  const auto on_array = [&](ArrayReader& array) -> ReadResult<void> {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto more = array.next();
      if (!more) return read_fail(more.error());
      // next() leaves the closing bracket in place, so it can be asked again for each member that
      // remains. Defaulted members are passed over, and the first other one fails, an optional one
      // included. With three required members, [7] stops at i = 1 and gives "invalid length 1",
      // measured against 3 elements.
      if (!*more && members[i].presence == Presence::Defaulted) continue;
      if (!*more) return read_fail(invalid_length(i, with_elements(expecting, members.size())));
      if (auto read = members[i].read(*this); !read) return read;
    }
    return {};
  };
  return read_container(expecting, on_object, on_array);
}

// The tag may stand after other members, so these are kept as generic values for the caller to
// read once the kind is known. `on_tag` runs as soon as the tag is met, so an unknown kind is
// reported ahead of faults that come later in the text.
ReadResult<Value> Reader::read_tagged(std::string_view tag_name, std::string_view expecting,
                                      const std::function<ReadResult<void>(std::string_view tag)>& on_tag) {
  const auto read_tag = [&]() -> ReadResult<void> {
    const auto tag = read_string("variant identifier");
    if (!tag) return read_fail(tag.error());
    auto taken = on_tag(*tag);
    // Placed at once, right behind the tag. Left to read_container, the fault would get the place
    // reached after looking for the closing bracket.
    if (!taken) return read_fail(fix_position(std::move(taken.error())));
    return {};
  };
  Value kept;
  const auto on_object = [&](ObjectReader& object) -> ReadResult<void> {
    Object members;
    bool tagged = false;
    while (true) {
      auto name = object.next_name();
      if (!name) return read_fail(std::move(name.error()));
      if (!*name) break;
      const bool is_tag = **name == tag_name;
      // Only the tag is checked for repeats; other repeated names all stay in the kept object, in
      // order.
      if (is_tag && tagged) return read_fail(duplicate_field(tag_name));
      if (auto colon = object.colon(); !colon) return colon;
      if (is_tag) {
        tagged = true;
        if (auto taken = read_tag(); !taken) return taken;
        continue;
      }
      auto value = read_value();
      if (!value) return read_fail(std::move(value.error()));
      members.push_back(ObjectMember{std::move(**name), std::move(*value)});
    }
    if (!tagged) return read_fail(missing_field(tag_name));
    kept = std::move(members);
    return {};
  };
  const auto on_array = [&](ArrayReader& array) -> ReadResult<void> {
    const auto more = array.next();
    if (!more) return read_fail(more.error());
    // In the array form the tag is the first element, so an empty array counts as a missing tag.
    if (!*more) return read_fail(missing_field(tag_name));
    if (auto taken = read_tag(); !taken) return taken;
    Array elements;
    auto rest = read_elements(array, std::mem_fn(&Reader::read_value), elements);
    kept = std::move(elements);
    return rest;
  };
  auto read = read_container(expecting, on_object, on_array);
  if (!read) return read_fail(std::move(read.error()));
  return kept;
}

// --- object members and array elements

// Between the members or elements of a container: nullopt at `close`, else
// the first byte of the next one, with the comma before it taken.
ReadResult<std::optional<unsigned char>> Reader::next_in_container(bool& first, unsigned char close, Syntax at_eof,
                                                                   Syntax missing_comma) {
  auto c = skip_whitespace();
  if (!c) return read_fail(peek_error(at_eof));
  // The closing bracket is not taken here; end_array or end_object does that. Asking again at the
  // end therefore gives the same answer.
  if (*c == close) return std::optional<unsigned char>();
  // A comma separates only after a first element. In "[," it is handed back as the first byte of
  // an element, and reading that element fails.
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return read_fail(peek_error(missing_comma));
  }
  if (!c) return read_fail(peek_error(Syntax::EofWhileParsingValue));
  // Reached only after a comma, as in "[1,]", since a closing bracket without one has returned
  // above.
  if (*c == close) return read_fail(peek_error(Syntax::TrailingComma));
  return c;
}

// After a name the caller has to call colon() and then read exactly one value; otherwise the next
// call does not find the comma or brace it looks for.
ReadResult<std::optional<std::string>> ObjectReader::next_name() {
  const auto c =
      reader_.next_in_container(first_, '}', Syntax::EofWhileParsingObject, Syntax::ExpectedObjectCommaOrEnd);
  if (!c) return read_fail(c.error());
  if (!*c) return std::optional<std::string>();
  if (**c != '"') return read_fail(reader_.peek_error(Syntax::KeyMustBeAString));
  // parse_string starts behind the opening quote, so the quote is taken here.
  reader_.eat();
  auto name = reader_.parse_string();
  if (!name) return read_fail(std::move(name.error()));
  return std::optional<std::string>(std::move(*name));
}

ReadResult<void> ObjectReader::colon() {
  const auto c = reader_.skip_whitespace();
  if (c == ':') {
    reader_.eat();
    return {};
  }
  return read_fail(reader_.peek_error(c ? Syntax::ExpectedColon : Syntax::EofWhileParsingObject));
}

// True leaves the cursor on the first byte of the element. The caller then reads exactly one
// element before asking again.
ReadResult<bool> ArrayReader::next() {
  const auto c = reader_.next_in_container(first_, ']', Syntax::EofWhileParsingList, Syntax::ExpectedListCommaOrEnd);
  if (!c) return read_fail(c.error());
  return c->has_value();
}

}  // namespace brindlex::json
