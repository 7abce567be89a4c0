/*
 * Builds the message texts of the JSON faults and renders them with or without a place. A reader
 * that meets an unwanted value first turns it into a phrase through describe or one of its typed
 * siblings, then hands that phrase to a builder such as invalid_type, which returns a ReadError
 * that has no place yet. placed_at adds the place later, on the way out of the containers, and
 * to_string puts it after the message. The functions work from their arguments or their own object
 * and share no state.
 */
#include "json/read_error.h"

#include "base/debug_text.h"
#include "base/strings.h"
#include "json/float_text.h"

namespace brindlex::json {

// The first place given wins. A fault on its way out is offered a place by one enclosing container
// after another, so the check keeps the innermost one instead of letting the outermost overwrite
// it.
ReadError ReadError::placed_at(Position position) && {
  if (!position_) position_ = position;
  return std::move(*this);
}

std::string ReadError::to_string() const {
  if (!position_) return message_;
  return cat(message_, " at line ", position_->line, " column ", position_->column);
}

std::string_view syntax_message(Syntax fault) {
  switch (fault) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only when `fault` holds none of the listed enumerators. With no default in the switch,
  // a compiler can warn when an enumerator is added without a text.
  return "invalid JSON";
}

std::string describe_unsigned(std::uint64_t value) { return cat("integer `", value, "`"); }
std::string describe_signed(std::int64_t value) { return cat("integer `", value, "`"); }
std::string describe_float(double value) { return cat("floating point `", format_float(value), "`"); }
std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }

std::string describe(const Value& value) {
  // One overload for each kind of value, so integers keep their signedness on the way to the text.
  // Arrays and objects are named by kind alone; their contents do not reach the message.
  struct Describe {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return cat("boolean `", debug_bool(b), "`"); }
    std::string operator()(std::uint64_t n) const { return describe_unsigned(n); }
    std::string operator()(std::int64_t n) const { return describe_signed(n); }
    std::string operator()(double x) const { return describe_float(x); }
    std::string operator()(const std::string& s) const { return describe_string(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data());
}

ReadError invalid_type(std::string_view unexpected, std::string_view expecting) {
  return ReadError(cat("invalid type: ", unexpected, ", expected ", expecting));
}

ReadError invalid_value(std::string_view unexpected, std::string_view expecting) {
  return ReadError(cat("invalid value: ", unexpected, ", expected ", expecting));
}

ReadError invalid_length(std::size_t length, std::string_view expecting) {
  return ReadError(cat("invalid length ", length, ", expected ", expecting));
}

ReadError missing_field(std::string_view name) { return ReadError(cat("missing field `", name, "`")); }

ReadError duplicate_field(std::string_view name) { return ReadError(cat("duplicate field `", name, "`")); }

ReadError unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  std::string text = cat("unknown variant `", value, "`, expected ");
  // Two names are joined by "or" and return at once; the lines below serve the other counts. One
  // name gives "expected `a`" and three give "expected one of `a`, `b`, `c`", with the comma put
  // before each name except at i = 0.
  if (variants.size() == 2) return ReadError(cat(text, "`", variants[0], "` or `", variants[1], "`"));
  if (variants.size() > 2) text += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) text += cat(i ? ", `" : "`", variants[i], "`");
  return ReadError(std::move(text));
}

std::string with_elements(std::string_view record, std::size_t count) {
  // Only a count of exactly 1 takes the singular, so 0 reads "with 0 elements".
  return cat(record, " with ", count, count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
  return cat(count, count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace brindlex::json
