/*
 * Turns command-line text into numbers and terminal ids. parse_terminal_id trims the text, passes
 * it to parse_decimal and wraps a fault in the context of a terminal ID; parse_decimal itself
 * accepts no white space.
 */
#include "client/decimal.h"

#include <limits>

#include "base/utf8.h"

namespace brindlex {

template <class Unsigned>
Result<Unsigned> parse_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text == "+" || text == "-") return fail("invalid digit found in string");
  if (text.front() == '+') text.remove_prefix(1);
  constexpr Unsigned max = std::numeric_limits<Unsigned>::max();
  Unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<Unsigned>(c - '0');
    // Tests before multiplying, so the value cannot wrap. For 16 bits, 6553 followed by 5 passes,
    // as (65535 - 5) / 10 is 6553, while 6553 followed by 6 fails, as the quotient is 6552.
    if (value > (max - digit) / 10) return fail("number too large to fit in target type");
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

// The template's body is visible only here, so another type needs its own line.
template Result<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template Result<std::uint64_t> parse_decimal<std::uint64_t>(std::string_view);

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = 0;  // just after the last character that is not white space
  bool seen_content = false;
  for (std::size_t at = 0; at < text.size();) {
    std::optional<Utf8Char> ch = decode_utf8(text.substr(at));
    const std::size_t length = ch ? ch->length : 1;
    // A byte that does not decode counts as content and is kept.
    if (!ch || !is_unicode_white_space(ch->code_point)) {
      if (!seen_content) start = at;
      seen_content = true;
      end = at + length;
    }
    at += length;
  }
  return seen_content ? text.substr(start, end - start) : std::string_view();
}

Error expected_terminal_id_error(Error cause) { return std::move(cause).context("expected terminal ID"); }

Result<std::uint64_t> parse_terminal_id(std::string_view text) {
  Result<std::uint64_t> id = parse_decimal<std::uint64_t>(trim_white_space(text));
  if (!id) return fail(expected_terminal_id_error(std::move(id.error())));
  return id;
}

}  // namespace brindlex
