/*
 * Builds JSON text by appending to the caller's string as each call comes in. Every value and key
 * first passes through before_value(), which decides on comma and line break from the innermost
 * open level and from whether a key was just written. Opening a bracket pushes a level and closing
 * one pops it, so begin and end calls must pair up.
 */
#include "json/writer.h"

#include "base/utf8.h"

namespace brindlex::json {

namespace {

const char hex_digits[] = "0123456789abcdef";

// The two-character escape of a byte, or nothing: the other bytes below
// U+0020 take the six-character \u00xx form, every other byte stands as is.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    if (std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Texts are UTF-8 by contract; a broken one is repaired so that the
// document still reads.
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
}

}  // namespace

void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

// In an object the key takes the comma and line break; the value after it finds after_key_ set,
// clears it and adds nothing.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::Pretty) new_line();
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{});
}

// Needs an open level. The level is popped before the line break so that the bracket is indented
// like the line that opened it.
void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) new_line();
  out_.push_back(bracket);
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  open('[');
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_text(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_text(out_, text);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::string_list(const std::vector<std::string>& texts) {
  begin_array();
  for (const std::string& text : texts) string(text);
  return end_array();
}

Result<void> Writer::path(std::string_view bytes) {
  // Checked before any separator is written, so a refused path appends nothing.
  RETURN_IF_ERROR(check_path(bytes));
  before_value();
  append_escaped(out_, bytes);
  return {};
}

Result<void> check_path(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return fail("path contains invalid UTF-8 characters");
  return {};
}

// Must follow the same escape rules as append_escaped. The bytes a, newline and 0x01 give 2 + 1 +
// 2 + 6 = 11. Bytes are counted as given, without the repair done by append_text.
std::size_t escaped_string_size(std::string_view text) {
  std::size_t size = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += !short_escape(c).empty() ? 2 : c < 0x20 ? 6 : 1;
  }
  return size;
}

}  // namespace brindlex::json
