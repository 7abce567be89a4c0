#include "ghostty/vt_scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace brindlex {
namespace {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char can = 0x18;
constexpr unsigned char sub = 0x1a;
constexpr unsigned char bel = 0x07;

constexpr std::uint16_t column_switch_mode = 40;

bool switches_screens(std::uint16_t mode) { return mode == 47 || mode == 1047 || mode == 1049; }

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

// Ground: the next ESC, the one byte that leaves it.
std::size_t skip_ground(std::string_view stream, std::size_t from) {
  const void* found = std::memchr(stream.data() + from, esc, stream.size() - from);
  return found == nullptr ? stream.size() : static_cast<std::size_t>(static_cast<const char*>(found) - stream.data());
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

std::optional<VtScanner::ModeSetting> VtScanner::scan(std::string_view stream, std::size_t from) {
  if (from == 0) {
    // A new stream: what the parser is amid began in an earlier one.
    started_here_ = false;
    ground_since_ = 0;
  }
  std::size_t at = from;
  while (at < stream.size()) {
    if (state_ == State::Ground) {
      at = skip_ground(stream, at);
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

std::optional<std::size_t> VtScanner::finish_sequence(std::string_view stream) {
  if (state_ == State::Ground) return 0;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    (void)step(static_cast<unsigned char>(stream[at]), at);
    if (state_ == State::Ground) {
      found_.reset();
      return at + 1;
    }
  }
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

std::string VtScanner::without_column_switch(std::string_view stream, const ModeSetting& setting) const {
  std::string sequence;
  sequence.reserve(setting.end - setting.begin);
  for (std::size_t at = setting.begin; at < setting.end; ++at) {
    const char byte = stream[at];
    const auto within = [at](const Parameter& p) {
      return p.has_digits && p.value == column_switch_mode && at >= p.first_digit && at < p.last_digit;
    };
    const auto end = csi_parameters_.begin() + static_cast<std::ptrdiff_t>(csi_count_ + 1);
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
  }
  if (next == State::Ground) ground_since_ = at + 1;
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
        state_ = State::Osc;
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
      if (byte == bel) enter(State::Ground, at);
      return false;
    case State::String: (void)step_c1(byte, at); return false;
  }
  return false;
}

bool VtScanner::step_c1(unsigned char byte, std::size_t at) {
  if (byte < 0x80 || byte > 0x9F) return false;
  if (byte == 0x9B) {
    begin_csi(at);
  } else if (byte == 0x9D) {
    state_ = State::Osc;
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
  ModeSetting setting{sequence_start_, ground_since_, false, false};
  for (std::size_t i = 0; i <= csi_count_; ++i) {
    const std::uint16_t mode = csi_parameters_[i].value;
    if (mode == column_switch_mode && final_byte == 'h') setting.permits_column_switch = true;
    if (switches_screens(mode)) setting.may_switch_screens = true;
  }
  if (!setting.permits_column_switch && !setting.may_switch_screens) return false;
  found_ = setting;
  return true;
}

}  // namespace brindlex
