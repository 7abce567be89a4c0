// Standard base64 (RFC 4648 alphabet, "=" padding) for the byte strings
// that travel in `_base64` members. Decoding accepts only the canonical
// text, exactly what base64_encode produces, and names the first fault:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// The length of base64_encode's text for `bytes` bytes, padding included.
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// The most bytes whose text takes at most `symbols` characters.
constexpr std::size_t base64_capacity(std::size_t symbols) { return symbols / 4 * 3; }

}  // namespace brindlex
