// Debug texts: the one single-line form in which users see values in the
// client's messages. A record is "Name { a: 1, b: \"x\" }", a variant
// without members its name alone, an optional value "Some(v)" or "None", a
// list "[a, b]", a text in double quotes with backslash escapes. Also the
// escaping of a text that a child controls before a person's terminal
// shows it. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// `text` in double quotes. The double quote, the backslash, tab, carriage
// return, line feed and NUL are escaped as \" \\ \t \r \n \0; characters
// that are not printable or extend a grapheme as \u{hex}; bytes that are not
// valid UTF-8 (paths may hold them) as \xHH. The single quote and every
// other character stand as they are.
std::string debug_quoted(std::string_view text);

// `text` as it stands but for what could make a terminal act on it: C0
// controls, DEL and C1 controls (U+0080 to U+009F, CSI among them) as
// \u{hex}, bytes that are not valid UTF-8 as \xHH. For a text a child can
// set (a title) on its way to a person; nothing else is escaped, the
// backslash included.
std::string escape_controls(std::string_view text);

// Appends "\u{hex}", the code in lowercase hexadecimal without leading
// zeros: ESC is "\u{1b}".
void append_unicode_escape(std::string& out, char32_t code_point);

inline std::string debug_bool(bool value) { return value ? "true" : "false"; }

// "Some(v)" or "None", `show` giving the text of the value.
template <class T, class Show>
std::string debug_optional(const std::optional<T>& value, Show show) {
  if (!value) return "None";
  return "Some(" + show(*value) + ")";
}

// "[a, b]", `show` giving the text of each element.
template <class T, class Show>
std::string debug_list(const std::vector<T>& values, Show show) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += show(values[i]);
  }
  return text + "]";
}

// Builds "Name { a: 1, b: 2 }"; with no member it is "Name".
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : text_(name) {}

  DebugRecord& member(std::string_view name, std::string_view value);
  std::string finish() const;

 private:
  std::string text_;
  bool has_members_ = false;
};

}  // namespace brindlex
