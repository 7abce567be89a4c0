// Whether bytes are valid UTF-8, which the pseudo-terminal layer asks of
// the texts it takes from the system (password entries, /proc files,
// environment values) before treating them as text.
#pragma once

#include <string_view>

namespace brindlex {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace brindlex
