// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// decoding one character, validation with a message that says where it
// broke, the lossy repair that puts U+FFFD in place of each invalid
// sequence, encoding, and the White_Space property that tells a blank
// program name from a real one. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

// Where a byte string stops being UTF-8. `error_length` is the length of
// the invalid sequence, or absent when the input ends inside a sequence that
// was valid so far.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_length;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The character at the start of `bytes`, or nullopt when no valid UTF-8
// sequence starts there (or `bytes` is empty).
std::optional<Utf8Char> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes); }

// Fails with "invalid utf-8 sequence of {length} bytes from index {index}"
// or "incomplete utf-8 byte sequence from index {index}".
Result<void> check_utf8(std::string_view bytes);

// Each invalid sequence (the longest prefix of a sequence that could still
// have been valid, or one byte) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_unicode_white_space(char32_t code_point);

// True when `text` is empty or every character of it is white space. Text
// that is not valid UTF-8 is never blank.
bool is_blank_text(std::string_view text);

}  // namespace brindlex
