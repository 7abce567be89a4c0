/*
 * Validates, decodes, encodes and repairs UTF-8, with one routine, check_sequence, deciding what
 * counts as a valid sequence. find_utf8_fault walks a string with it and stops at the first fault;
 * check_utf8 words that fault as an error, and utf8_lossy resumes after it. decode_utf8 applies
 * the same check to the first character alone, and is_blank_text peels characters off with it.
 */
#include "base/utf8.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace brindlex {
namespace {

// Every code point with the White_Space property, in ascending order.
constexpr std::array<char32_t, 25> white_space_code_points = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in; it is narrower than
// a plain continuation after E0, ED, F0 and F4 so that overlong forms,
// surrogates and values above U+10FFFF are refused at the earliest byte.
struct SecondByteRange {
  unsigned char low;
  unsigned char high;
};

// After E0, a second byte of 0x9F could reach only 0x7FF, which two bytes already hold, so the
// range starts at 0xA0. After ED, 0xA0 would begin the surrogates at 0xD800, so the range ends at
// 0x9F.
SecondByteRange second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// Zero marks a byte that cannot start a sequence: a continuation byte, C0 or C1 (which could only
// begin overlong forms), or F5 and above.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Checks the sequence that starts at `at`. Returns its width when valid,
// else the fault relative to `at`.
struct SequenceCheck {
  std::size_t width = 0;
  std::optional<Utf8Fault> fault;
};

SequenceCheck check_sequence(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const std::size_t width = sequence_width(byte(0));
  if (width == 0) return {0, Utf8Fault{at, 1}};
  for (std::size_t i = 1; i < width; ++i) {
    // Tested before byte i is read, which keeps the access in bounds. The earlier bytes all fitted
    // by now, so E2 82 at the end of input is incomplete rather than invalid.
    if (at + i >= bytes.size()) return {0, Utf8Fault{at, std::nullopt}};
    bool fits = is_continuation(byte(i));
    if (i == 1) {
      const SecondByteRange range = second_byte_range(byte(0));
      fits = byte(1) >= range.low && byte(1) <= range.high;
    }
    // The fault covers the i good bytes and leaves out the offending one, which may start a
    // character itself: E2 82 41 gives length 2, and utf8_lossy keeps the 41.
    if (!fits) return {0, Utf8Fault{at, i}};
  }
  return {width, std::nullopt};
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The fault carries `at` itself, so its valid_up_to counts from the start of `bytes`.
    SequenceCheck check = check_sequence(bytes, at);
    if (check.fault) return check.fault;
    at += check.width;
  }
  return std::nullopt;
}

std::optional<Utf8Char> decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const SequenceCheck check = check_sequence(bytes, 0);
  if (check.fault) return std::nullopt;
  // Masks indexed by width, which is 1 to 4 once the check has passed. For E2 82 AC the lead
  // leaves 0x2, the next byte makes it 0x82 and the last 0x20AC.
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(bytes[0]) & lead_bits[check.width];
  for (std::size_t i = 1; i < check.width; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return Utf8Char{code_point, check.width};
}

// The thresholds pick the shortest form: 0x20AC is below 0x10000 and becomes E2 82 AC. Surrogates
// and values above 0x10FFFF are not checked for here, so the caller must keep them out.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

Result<void> check_utf8(std::string_view bytes) {
  const std::optional<Utf8Fault> fault = find_utf8_fault(bytes);
  if (!fault) return {};
  if (fault->error_length) {
    return fail(cat("invalid utf-8 sequence of ", *fault->error_length, " bytes from index ", fault->valid_up_to));
  }
  return fail(cat("incomplete utf-8 byte sequence from index ", fault->valid_up_to));
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting size: a one-byte fault grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The search covers the rest of the input only, so valid_up_to is relative to `at`.
    const std::optional<Utf8Fault> fault = find_utf8_fault(bytes.substr(at));
    const std::size_t valid = fault ? fault->valid_up_to : bytes.size() - at;
    out.append(bytes.substr(at, valid));
    at += valid;
    if (!fault) break;
    out.append(replacement);
    // An incomplete tail has no error_length; the whole of it is skipped, giving one replacement,
    // and the loop ends.
    at += fault->error_length.value_or(bytes.size() - at);
  }
  return out;
}

bool is_unicode_white_space(char32_t code_point) {
  // Binary search relies on the table staying in ascending order.
  return std::binary_search(white_space_code_points.begin(), white_space_code_points.end(), code_point);
}

bool is_blank_text(std::string_view text) {
  while (!text.empty()) {
    const std::optional<Utf8Char> character = decode_utf8(text);
    if (!character || !is_unicode_white_space(character->code_point)) return false;
    text.remove_prefix(character->length);
  }
  return true;
}

}  // namespace brindlex
