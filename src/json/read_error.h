// The faults of the JSON readers and their exact texts.
//
// A ReadError is a message with the place in the text where the reader gave
// up, when that is known. Faults of the text itself always have a place;
// faults of meaning (wrong type, missing or repeated member, unknown
// variant) are made without one, and the streaming reader gives them the
// place it has reached in the innermost object or array that sees them
// (Reader::fix_position). Faults found in generic values after the text was
// read keep none. Shown, a placed fault ends with " at line L column C".
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace brindlex::json {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of that line

  friend bool operator==(const Position&, const Position&) = default;
};

class ReadError {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  ReadError(std::string message, Position position) : message_(std::move(message)), position_(position) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  // This fault at `position` unless it already has a place.
  ReadError placed_at(Position position) &&;

  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using ReadResult = expected<T, ReadError>;

inline unexpected<ReadError> read_fail(ReadError error) { return unexpected<ReadError>(std::move(error)); }

// The program's error value for a reader's result.
template <class T>
Result<T> to_result(ReadResult<T>&& result) {
  if (!result) return fail(result.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Faults of the JSON text itself.
enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(Syntax fault);

// Descriptions of a value found where another was wanted: "null",
// "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);

// Faults of meaning, without a place. `expecting` describes what was
// wanted: "u16", "a string", "struct TerminalInfo", ...
ReadError invalid_type(std::string_view unexpected, std::string_view expecting);
ReadError invalid_value(std::string_view unexpected, std::string_view expecting);
ReadError invalid_length(std::size_t length, std::string_view expecting);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
// "unknown variant `v`, expected one of `a`, `b`, `c`" ("expected `a` or
// `b`" for two names).
ReadError unknown_variant(std::string_view value, std::span<const std::string_view> variants);

// What a record in array form wants: "{record} with 13 elements" ("with 1
// element"), and what a surplus is measured against: "2 elements in
// sequence" ("1 element in sequence").
std::string with_elements(std::string_view record, std::size_t count);
std::string elements_in_sequence(std::size_t count);

}  // namespace brindlex::json
