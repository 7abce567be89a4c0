// The shell-style word splitting of the playground's `new`: a line of text
// into a program and its arguments, quoted the way a shell quotes, with
// nothing expanded. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlex {

// Blanks (space, tab, line feed) separate words. Single quotes keep
// everything up to the next single quote. Double quotes keep their content,
// where a backslash escapes only "$", "`", a double quote, a backslash or a
// line feed (a backslash and line feed vanish together, a line joined); any
// other backslash stays. Outside quotes a backslash keeps the next
// character (a line feed is dropped with it), and a backslash at the very
// end stays as it is. A "#" that begins a word starts a comment up to the
// next line feed. No variables, globs or tildes. Quotes inside a word join
// it ('a'"b"c is one word abc); '' is an empty word. An unterminated quote
// fails with "missing closing quote".
Result<std::vector<std::string>> split_shell_words(std::string_view line);

}  // namespace brindlex
