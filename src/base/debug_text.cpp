/*
 * Renders arbitrary bytes as text with escapes and assembles debug strings for records.
 * append_each_char walks the input, hands decoded characters to a callback and writes the
 * remaining bytes in hex; debug_quoted and escape_controls differ in the callback they pass.
 * DebugRecord stands apart and appends names and values as given, without escaping.
 */
#include "base/debug_text.h"

#include <algorithm>

#include "base/unicode_tables.h"
#include "base/utf8.h"

namespace brindlex {

namespace {

const char hex_digits[] = "0123456789abcdef";

bool shown_as_unicode_escape(char32_t code_point) {
  const auto* end = unicode::debug_escaped_ranges + unicode::debug_escaped_range_count;
  // Finds the first range that starts after code_point, so only the one before it can match. With
  // ranges 5-8 and 20-30, 10 stops at the second and fails against 8. The table must be sorted and
  // free of overlaps.
  const auto* range = std::upper_bound(unicode::debug_escaped_ranges, end, code_point,
                                       [](char32_t c, const unicode::CodePointRange& r) { return c < r.first; });
  return range != unicode::debug_escaped_ranges && code_point <= (range - 1)->last;
}

void append_char(std::string& out, char32_t code_point, std::string_view bytes) {
  switch (code_point) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (shown_as_unicode_escape(code_point)) {
    append_unicode_escape(out, code_point);
  } else {
    out.append(bytes);
  }
}

// Gives each UTF-8 character of `text` with its bytes to `append`, and
// writes each byte that is not part of one as \xHH.
template <class Append>
void append_each_char(std::string& out, std::string_view text, Append append) {
  while (!text.empty()) {
    if (const auto ch = decode_utf8(text)) {
      append(out, ch->code_point, text.substr(0, ch->length));
      text.remove_prefix(ch->length);
    } else {
      // Continuation bytes never start a character, so taking invalid
      // bytes one at a time gives the same text as taking whole broken
      // sequences.
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back("0123456789ABCDEF"[byte >> 4]);
      out.push_back("0123456789ABCDEF"[byte & 0xF]);
      text.remove_prefix(1);
    }
  }
}

}  // namespace

void append_unicode_escape(std::string& out, char32_t code_point) {
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && (code_point >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(hex_digits[(code_point >> shift) & 0xF]);
  out.push_back('}');
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_each_char(out, text, append_char);
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_each_char(out, text, [](std::string& to, char32_t code_point, std::string_view bytes) {
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    if (control) {
      append_unicode_escape(to, code_point);
    } else {
      to.append(bytes);
    }
  });
  return out;
}

DebugRecord& DebugRecord::member(std::string_view name, std::string_view value) {
  // The brace comes with the first member, so a record without members gets none.
  text_ += has_members_ ? ", " : " { ";
  has_members_ = true;
  text_.append(name).append(": ").append(value);
  return *this;
}

// Leaves text_ unclosed, so members can still be added afterwards.
std::string DebugRecord::finish() const { return has_members_ ? text_ + " }" : text_; }

}  // namespace brindlex
