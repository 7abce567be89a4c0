// Small text helpers that the standard library of g++ 12 lacks (no
// std::format): `cat` joins texts and numbers into one string, `lower_hex`
// writes bytes as hexadecimal digits.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindlex {

namespace detail {
inline void append_part(std::string& out, std::string_view part) { out.append(part); }
inline void append_part(std::string& out, char part) { out.push_back(part); }
template <std::integral N>
requires(!std::same_as<N, char> && !std::same_as<N, bool>) void append_part(std::string& out, N number) {
  out.append(std::to_string(number));
}
}  // namespace detail

// cat("frame claims ", n, " bytes") == "frame claims 9 bytes"
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (detail::append_part(out, parts), ...);
  return out;
}

// Two lowercase hexadecimal digits a byte: {0x0a, 0xff} gives "0aff".
inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace brindlex
