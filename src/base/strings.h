// Small text helpers that the standard library of g++ 12 lacks (no
// std::format): `cat` joins texts and numbers into one string.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace brindlex {

namespace detail {
inline void append_part(std::string& out, std::string_view part) { out.append(part); }
inline void append_part(std::string& out, char part) { out.push_back(part); }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
void append_part(std::string& out, N number) {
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

}  // namespace brindlex
