// The command line's reading of numbers and terminal ids.
//
// Decimal rule: an optional single leading "+", then one or more ASCII
// digits and nothing else (leading zeros allowed). Faults, read from left
// to right: "cannot parse integer from empty string", "invalid digit found
// in string" (also for "+" or "-" alone and any leading "-") and "number
// too large to fit in target type". Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brindlex {

// Defined for std::uint16_t (columns, rows) and std::uint64_t (ids,
// offsets, milliseconds).
template <class Unsigned>
Result<Unsigned> parse_decimal(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// "expected terminal ID" with the parse fault as its cause.
Error expected_terminal_id_error(Error cause);

// The trimmed text by the decimal rule, as a 64-bit id.
Result<std::uint64_t> parse_terminal_id(std::string_view text);

}  // namespace brindlex
