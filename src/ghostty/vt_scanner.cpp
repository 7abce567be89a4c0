#include "ghostty/vt_scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "ghostty/zero_width.h"

namespace brindlex {
namespace {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char can = 0x18;
constexpr unsigned char sub = 0x1a;
constexpr unsigned char bel = 0x07;

constexpr std::uint16_t column_switch_mode = 40;
constexpr std::uint16_t grapheme_cluster_mode = 2027;

bool switches_screens(std::uint16_t mode) { return mode == 47 || mode == 1047 || mode == 1049; }
bool is_refused(std::uint16_t mode) { return mode == column_switch_mode || mode == grapheme_cluster_mode; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the UTF-8 character that `lead` begins, for the leads the
// library's decoder waits on; 0 for a byte it rejects at once.
std::size_t character_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` in a well-formed character: the
// decoder rejects overlong forms, surrogates and code points past U+10FFFF
// at the second byte already.
bool may_follow(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// The well-formed character of `length` bytes at stream[at], whole within
// the stream; none for bytes the decoder rejects.
std::optional<char32_t> decode(std::string_view stream, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[at + i]); };
  if (!may_follow(byte(0), byte(1))) return std::nullopt;
  char32_t code_point = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return std::nullopt;
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  return code_point;
}

// The joining code point at stream[at], whole and well-formed: its length,
// else 0.
std::size_t joining_length(std::string_view stream, std::size_t at) {
  const std::size_t length = character_length(static_cast<unsigned char>(stream[at]));
  if (length == 0 || at + length > stream.size()) return 0;
  std::optional<char32_t> code_point = decode(stream, at, length);
  return code_point && is_zero_width(*code_point) ? length : 0;
}

// Past the ASCII bytes at `from` but ESC, eight at a time where it can:
// where text needs a closer look.
std::size_t skip_ascii(std::string_view stream, std::size_t from) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  std::size_t at = from;
  while (at + 8 <= stream.size()) {
    std::uint64_t word;
    std::memcpy(&word, stream.data() + at, sizeof word);
    const std::uint64_t escapes = word ^ (ones * esc);
    if (((word | ((escapes - ones) & ~escapes)) & highs) != 0) break;
    at += 8;
  }
  while (at < stream.size()) {
    const auto byte = static_cast<unsigned char>(stream[at]);
    if (byte >= 0x80 || byte == esc) break;
    ++at;
  }
  return at;
}

// A control sequence that is no mode setting of ours (colours, cursor
// moves): past its parameter and intermediate bytes, to the byte that
// ends it or needs a look.
std::size_t skip_parameters(std::string_view stream, std::size_t from) {
  while (from < stream.size()) {
    const auto byte = static_cast<unsigned char>(stream[from]);
    if (byte < 0x20 || byte > 0x3F) break;
    ++from;
  }
  return from;
}

}  // namespace

void VtScanner::new_stream() {
  started_here_ = false;
  ground_since_ = 0;
}

std::optional<VtScanner::Stop> VtScanner::scan(std::string_view stream, std::size_t from) {
  std::size_t at = from;
  while (at < stream.size()) {
    if (state_ == State::Ground) {
      if (std::optional<Stop> stop = scan_ground(stream, at)) return stop;
      if (at == stream.size()) break;
    } else if (state_ == State::Csi && !csi_first_ && !csi_plain_) {
      at = skip_parameters(stream, at);
      if (at == stream.size()) break;
    }
    const bool stop = step(static_cast<unsigned char>(stream[at]), at);
    ++at;
    if (stop) return std::exchange(found_, std::nullopt);
  }
  return std::nullopt;
}

std::optional<VtScanner::Stop> VtScanner::scan_ground(std::string_view stream, std::size_t& at) {
  while (at < stream.size()) {
    const std::size_t text = at;
    at = skip_ascii(stream, at);
    if (at > text) {
      // Where the next joining code point goes depends on the last byte
      // only: a character makes a new cell, a control may move the cursor.
      const auto last = static_cast<unsigned char>(stream[at - 1]);
      marks_known_ = last >= 0x20 && last < 0x7F;
      marks_ = 0;
    }
    if (at == stream.size() || static_cast<unsigned char>(stream[at]) == esc) return std::nullopt;
    const std::size_t length = character_length(static_cast<unsigned char>(stream[at]));
    if (length != 0 && at + length > stream.size()) {
      at = stream.size();  // cut short: the unfinished tail
      return std::nullopt;
    }
    std::optional<char32_t> code_point = length == 0 ? std::nullopt : decode(stream, at, length);
    if (code_point && is_zero_width(*code_point)) {
      if (std::optional<Stop> stop = joining_code_points(stream, at, length)) return stop;
      continue;
    }
    // A character, or bytes the decoder shows as U+FFFD: a new cell.
    marks_known_ = true;
    marks_ = 0;
    at += code_point ? length : 1;
  }
  return std::nullopt;
}

std::optional<VtScanner::Stop> VtScanner::joining_code_points(std::string_view stream, std::size_t& at,
                                                              std::size_t length) {
  if (!marks_known_) return Stop{Stop::Kind::UncountedMarks, at, at};
  if (marks_ < max_marks_per_cell) {
    ++marks_;
    at += length;
    return std::nullopt;
  }
  const std::size_t begin = at;
  at += length;
  while (at < stream.size()) {
    const std::size_t next = joining_length(stream, at);
    if (next == 0) break;
    at += next;
  }
  return Stop{Stop::Kind::ExcessMarks, begin, at};
}

void VtScanner::count_marks(std::size_t marks) {
  marks_ = marks;
  marks_known_ = true;
}

std::optional<std::size_t> VtScanner::skip_rest_of_sequence(std::string_view stream, std::size_t from) {
  for (std::size_t at = from; at < stream.size(); ++at) {
    if (state_ == State::Ground) return at;
    const auto byte = static_cast<unsigned char>(stream[at]);
    if ((state_ == State::Osc || state_ == State::String) && byte == esc) {
      state_ = State::Ground;
      ground_since_ = at;
      return at;
    }
    (void)step(byte, at);
    found_.reset();
  }
  if (state_ == State::Ground) return stream.size();
  return std::nullopt;
}

std::optional<std::size_t> VtScanner::unfinished_from(std::string_view stream) const {
  if (state_ != State::Ground) {
    if (!started_here_) return std::nullopt;
    return sequence_start_;
  }
  const std::size_t end = stream.size();
  const std::size_t lowest = std::max(ground_since_, end >= 3 ? end - 3 : std::size_t{0});
  for (std::size_t i = end; i-- > lowest;) {
    const auto byte = static_cast<unsigned char>(stream[i]);
    if (is_continuation(byte)) continue;
    const std::size_t length = character_length(byte);
    const std::size_t present = end - i;
    if (length <= present) return end;
    if (present >= 2 && !may_follow(byte, static_cast<unsigned char>(stream[i + 1]))) return end;
    return i;
  }
  return end;
}

std::string VtScanner::without_refused_modes(std::string_view stream, const Stop& setting) const {
  std::string sequence;
  sequence.reserve(setting.end - setting.begin);
  const auto end = csi_parameters_.begin() + static_cast<std::ptrdiff_t>(csi_count_ + 1);
  for (std::size_t at = setting.begin; at < setting.end; ++at) {
    const char byte = stream[at];
    const auto within = [at](const Parameter& p) {
      return p.has_digits && is_refused(p.value) && at >= p.first_digit && at < p.last_digit;
    };
    const auto parameter = std::find_if(csi_parameters_.begin(), end, within);
    if (parameter == end || byte < '0' || byte > '9') {
      sequence += byte;
    } else if (at == parameter->first_digit) {
      sequence += '0';
    }
  }
  return sequence;
}

void VtScanner::enter(State next, std::size_t at) {
  if (state_ == State::Ground && next != State::Ground) {
    sequence_start_ = at;
    started_here_ = true;
    // A sequence may move the cursor: where joining code points go next is
    // the library's to tell.
    marks_known_ = false;
  }
  if (next == State::Ground) ground_since_ = at + 1;
  if (next == State::Osc) osc_bytes_ = 0;
  state_ = next;
}

bool VtScanner::step(unsigned char byte, std::size_t at) {
  if (byte == esc) {
    enter(State::Escape, at);
    return false;
  }
  if (byte == can || byte == sub) {
    enter(State::Ground, at);
    return false;
  }
  switch (state_) {
    case State::Ground: return false;
    case State::Escape:
      if (step_c1(byte, at)) return false;
      if (byte >= 0x20 && byte <= 0x2F) {
        state_ = State::EscapeIntermediate;
      } else if (byte == '[') {
        begin_csi(at);
      } else if (byte == ']') {
        enter(State::Osc, at);
      } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        state_ = State::String;
      } else if (byte >= 0x30 && byte <= 0x7E) {
        enter(State::Ground, at);
      }
      return false;
    case State::EscapeIntermediate:
      if (step_c1(byte, at)) return false;
      if (byte >= 0x30 && byte <= 0x7E) enter(State::Ground, at);
      return false;
    case State::Csi:
      if (step_c1(byte, at)) return false;
      return step_csi(byte, at);
    case State::Osc:
      if (byte == bel) {
        enter(State::Ground, at);
        return false;
      }
      if (++osc_bytes_ <= max_osc_bytes) return false;
      found_ = Stop{Stop::Kind::LongString, at, at};
      return true;
    case State::String: (void)step_c1(byte, at); return false;
  }
  return false;
}

bool VtScanner::step_c1(unsigned char byte, std::size_t at) {
  if (byte < 0x80 || byte > 0x9F) return false;
  if (byte == 0x9B) {
    begin_csi(at);
  } else if (byte == 0x9D) {
    enter(State::Osc, at);
  } else if (byte == 0x90 || byte == 0x98 || byte == 0x9E || byte == 0x9F) {
    state_ = State::String;
  } else {
    enter(State::Ground, at);  // ST and the controls that are executed
  }
  return true;
}

void VtScanner::begin_csi(std::size_t at) {
  enter(State::Csi, at);
  csi_first_ = true;
  csi_plain_ = false;
  csi_count_ = 0;
  csi_parameters_[0] = Parameter{};
}

bool VtScanner::step_csi(unsigned char byte, std::size_t at) {
  if (byte >= 0x40 && byte <= 0x7E) {
    enter(State::Ground, at);
    return finish_csi(byte);
  }
  // C0 controls are executed and DEL ignored in the midst of the sequence.
  if (byte < 0x20 || byte == 0x7F) return false;
  if (csi_first_) {
    csi_first_ = false;
    csi_plain_ = byte == '?';
    if (csi_plain_) return false;
  }
  if (!csi_plain_) return false;
  if (byte >= '0' && byte <= '9') {
    Parameter& parameter = csi_parameters_[csi_count_];
    if (!parameter.has_digits) parameter.first_digit = at;
    parameter.has_digits = true;
    parameter.last_digit = at + 1;
    const unsigned value = parameter.value * 10u + static_cast<unsigned>(byte - '0');
    parameter.value = static_cast<std::uint16_t>(std::min<unsigned>(value, std::numeric_limits<std::uint16_t>::max()));
  } else if (byte == ';' && csi_count_ + 1 < max_parameters) {
    csi_parameters_[++csi_count_] = Parameter{};
  } else {
    // A parameter too many, a sub-parameter, a marker out of place or an
    // intermediate: the library acts on none of the sequence.
    csi_plain_ = false;
  }
  return false;
}

bool VtScanner::finish_csi(unsigned char final_byte) {
  if (!csi_plain_ || !started_here_) return false;
  if (final_byte != 'h' && final_byte != 'l' && final_byte != 'r') return false;
  Stop setting{Stop::Kind::ModeSetting, sequence_start_, ground_since_, false, false};
  for (std::size_t i = 0; i <= csi_count_; ++i) {
    const std::uint16_t mode = csi_parameters_[i].value;
    if (final_byte == 'h' && is_refused(mode)) setting.sets_refused_mode = true;
    if (switches_screens(mode)) setting.may_switch_screens = true;
  }
  if (!setting.sets_refused_mode && !setting.may_switch_screens) return false;
  found_ = setting;
  return true;
}

}  // namespace brindlex
