// Strict UTF-8 decoding, as the JSON reader, the JSON writer and the debug
// texts need it: no overlong forms, no surrogates, nothing above U+10FFFF.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The character at the start of `bytes`, or nullopt when no valid UTF-8
// sequence starts there (or `bytes` is empty).
std::optional<Utf8Char> decode_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace brindlex
