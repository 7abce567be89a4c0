// The JSON writer: appends one document to a text the caller owns, compact
// (no white space at all) or in the pretty form of `service.json` (two-space
// indent, one member or element per line, "[]" and "{}" when empty, no
// final newline).
//
// The caller writes the members of an object as key() then the value; the
// writer puts the commas, colons and line breaks. Strings are escaped as
// \" \\ \b \f \n \r \t and \u00xx for the other control characters; every
// other character, '/' and U+007F included, stays as its UTF-8 bytes. Texts
// are meant to be UTF-8; a byte that is not is written as U+FFFD so that the
// document always reads back. Paths are refused instead (path()).
//
//   Writer json(frame);
//   json.begin_object().key("type").string("ok").end_object();
//
// Not thread-safe: one writer serves one text on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlex::json {

enum class Style { Compact, Pretty };

// The length of `text` written as a compact JSON string, quotes and escapes
// included, without writing it.
std::size_t escaped_string_size(std::string_view text);

// Whether a path's bytes can be written: fails with "path contains invalid
// UTF-8 characters" when they are not UTF-8.
Result<void> check_path(std::string_view bytes);

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next member of the open object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& unsigned_number(std::uint64_t value);
  Writer& signed_number(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  Writer& string_list(const std::vector<std::string>& texts);
  // A path's bytes as a string; fails with "path contains invalid UTF-8
  // characters" when they are not UTF-8, and the text is then of no use.
  Result<void> path(std::string_view bytes);

 private:
  struct Level {
    bool empty = true;
  };
  // Separators before a value (or before a key inside an object).
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string& out_;
  Style style_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace brindlex::json
