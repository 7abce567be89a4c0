// The Unicode White_Space property, for telling a blank program name from a
// real one. Pure functions; any thread.
#pragma once

#include <string_view>

namespace brindlex {

bool is_unicode_white_space(char32_t code_point);

// True when `text` is empty or every character of it is white space. Text
// that is not valid UTF-8 is never blank.
bool is_blank_text(std::string_view text);

}  // namespace brindlex
