// The word splitting of the playground's `new`: quotes, escapes, comments
// and the open quote that fails.
#include "client/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

using Words = std::vector<std::string>;

// Passes lines to `split_shell_words` and compares the words, or the error, with what each case
// expects. Quotes and backslashes are removed while `$HOME`, `~` and `*.txt` stay as written, and
// an unclosed quote fails the whole line even after complete words.
TEST(ShellWordsTest, SplitsAndUnquotesAsAShellDoesWithoutExpanding) {
  // Inside double quotes a backslash escapes only some characters, so `\x` keeps its own. A `#`
  // opens a comment only at the start of a word, and the em space in the last case separates
  // nothing.
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {" \t \n", {}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"/usr/bin/env bash -l", {"/usr/bin/env", "bash", "-l"}},
      {"'a b' c", {"a b", "c"}},
      {R"('a"b\c $x')", {R"(a"b\c $x)"}},
      {R"("a \$ \` \" \\ \x 'q'")", {R"(a $ ` " \ \x 'q')"}},
      {"\"a\\\nb\"", {"ab"}},
      {R"(a\ b \'c \")", {"a b", "'c", "\""}},
      {"a\\\nb", {"ab"}},
      {R"(a\)", {R"(a\)"}},
      {R"('a'"b"c)", {"abc"}},
      {R"('' "")", {"", ""}},
      {"$HOME ~ *.txt", {"$HOME", "~", "*.txt"}},
      {"a #b c", {"a"}},
      {"a #b\nc", {"a", "c"}},
      {"a#b '#c' \\#d", {"a#b", "#c", "#d"}},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x83x", {"\xc3\xa9t\xc3\xa9", "\xe2\x80\x83x"}},
  };
  for (const auto& [line, words] : cases) {
    Result<Words> split = split_shell_words(line);
    ASSERT_TRUE(split) << line << ": " << split.error().to_string();
    EXPECT_EQ(*split, words) << line;
  }
}

TEST(ShellWordsTest, FailsOnAnOpenQuote) {
  // In `"a\"` the backslash takes the second quote, which leaves the first one open.
  for (const std::string line : {"'abc", "a \"bc", R"("a\")", R"(a "b\)", "ok 'x' 'y"}) {
    Result<Words> split = split_shell_words(line);
    ASSERT_FALSE(split) << line;
    EXPECT_EQ(split.error().to_string(), "missing closing quote") << line;
  }
}

}  // namespace
}  // namespace brindlex
