/*
 * Decides whether text is blank by decoding it one code point at a time and looking each up in a
 * sorted table. The first invalid sequence or other character ends the scan with false.
 */
#include "service/white_space.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace brindlex {

namespace {

// Every code point with the White_Space property, in ascending order.
constexpr std::array<char32_t, 25> white_space_code_points = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The code point starting at `at`, advancing `at` past it; none for an
// invalid, overlong or truncated sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) {
  // `at` must be below the text's size. It moves only on success, so a failed decode leaves it at
  // the bad sequence.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 A0 decodes to 0x20, a space, but two bytes must encode
  // at least 0x80. Surrogates and values past 0x10FFFF are refused too, while E3 80 80 gives
  // 0x3000 and passes.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  at += length;
  return value;
}

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
  // Binary search relies on the table's ascending order, so a new entry must go in its sorted
  // place.
  return std::binary_search(white_space_code_points.begin(), white_space_code_points.end(), code_point);
}

bool is_blank_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<char32_t> code_point = decode_utf8(text, at);
    if (!code_point || !is_unicode_white_space(*code_point)) return false;
  }
  return true;
}

}  // namespace brindlex
