/*
 * Splits a line in one pass from left to right. split_shell_words asks the reader for words until
 * it reports the end of the line. For each word the reader skips blanks and comments, then appends
 * plain, quoted and backslashed pieces to one string until an unquoted blank. The quote helpers
 * advance the same position, and an open quote fails the whole split, dropping the words already
 * collected.
 */
#include "client/shell_words.h"

#include <optional>

namespace brindlex {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool escapable_in_double_quotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

// Reads one line from left to right; `at` is the next character.
class WordReader {
 public:
  explicit WordReader(std::string_view line) : line_(line) {}

  // The next word, none at the end of the line; fails on an open quote.
  Result<std::optional<std::string>> next_word() {
    // Repeats because a comment stops at its line feed, after which more blanks or another comment
    // may come: "# a\n# b\nls" yields "ls".
    for (;;) {
      while (at_ < line_.size() && is_blank(line_[at_])) ++at_;
      if (at_ == line_.size()) return std::optional<std::string>();
      if (line_[at_] != '#') break;
      while (at_ < line_.size() && line_[at_] != '\n') ++at_;
    }
    std::string word;
    // A "#" is no longer special here, so a#b stays whole. Empty quotes enter the loop and append
    // nothing, which gives an empty word instead of none.
    while (at_ < line_.size() && !is_blank(line_[at_])) {
      const char c = line_[at_++];
      if (c == '\'') {
        RETURN_IF_ERROR(single_quoted(word));
      } else if (c == '"') {
        RETURN_IF_ERROR(double_quoted(word));
      } else if (c == '\\') {
        if (at_ == line_.size()) {
          word.push_back('\\');
        } else if (const char next = line_[at_++]; next != '\n') {
          word.push_back(next);
        }
      } else {
        word.push_back(c);
      }
    }
    return std::optional<std::string>(std::move(word));
  }

 private:
  static unexpected<Error> open_quote() { return fail("missing closing quote"); }

  Result<void> single_quoted(std::string& word) {
    const std::size_t end = line_.find('\'', at_);
    if (end == std::string_view::npos) return open_quote();
    word.append(line_.substr(at_, end - at_));
    at_ = end + 1;
    return {};
  }

  Result<void> double_quoted(std::string& word) {
    while (at_ < line_.size()) {
      const char c = line_[at_++];
      if (c == '"') return {};
      // A backslash that ends the line is kept as text, but the loop then stops and the quote is
      // reported as open.
      if (c != '\\' || at_ == line_.size()) {
        word.push_back(c);
        continue;
      }
      const char next = line_[at_++];
      // Inside the quotes \$ gives "$", while \x keeps both characters.
      if (!escapable_in_double_quotes(next)) word.push_back('\\');
      if (next != '\n') word.push_back(next);
    }
    return open_quote();
  }

  std::string_view line_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view line) {
  WordReader reader(line);
  std::vector<std::string> words;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string> word, reader.next_word());
    if (!word) return words;
    words.push_back(std::move(*word));
  }
}

}  // namespace brindlex
