// VtScanner: follows the library's parser through a terminal's output just
// far enough for the Emulator to feed it safely. It tells where a sequence
// that the output leaves unfinished begins, and it stops at every private
// mode setting that the Emulator must see to before the library acts on it:
// one that permits switching the column count (mode 40), and one that may
// switch screens (modes 47, 1047, 1049, set, reset or restored).
//
// It mirrors the library's parser where that matters: ESC, CAN and SUB act
// in every state; C1 controls act inside escape, control and device control
// sequences and other strings, but are UTF-8 in ground and text in an
// operating system command; an OSC ends with BEL or ST, the other strings
// only with ST (ESC \ or 0x9C). A setting with more than 24 parameters, an
// intermediate, a sub-parameter or another marker is ignored by the
// library, so it is no setting here either. Where the two might still
// differ, only the timing of feeds differs, never the bytes fed.
//
// One per Emulator; its thread alone uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

class VtScanner {
 public:
  // A private mode setting the scan stopped behind: stream[begin, end).
  struct ModeSetting {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool permits_column_switch = false;  // sets mode 40
    bool may_switch_screens = false;     // names mode 47, 1047 or 1049
  };

  // Scans stream[from, ...) in the state the last scan left, and stops
  // just behind the first mode setting that permits a column switch or may
  // switch screens, or at the end (none then). A scan from 0 starts a new
  // stream; a setting that began in an earlier one is not reported (its
  // bytes are no longer at hand).
  std::optional<ModeSetting> scan(std::string_view stream, std::size_t from);

  // Scans `stream` only until the sequence the parser is amid ends: the
  // position behind it (0 when amid none), none when the stream ends first.
  std::optional<std::size_t> finish_sequence(std::string_view stream);

  // After a scan to the end of `stream`: where the sequence or UTF-8
  // character that it leaves unfinished begins, stream.size() when it
  // leaves none, and none when that sequence began before the stream.
  std::optional<std::size_t> unfinished_from(std::string_view stream) const;

  // Whether the parser is amid a sequence at the end of the last scan.
  bool amid_sequence() const { return state_ != State::Ground; }

  // The parser starts afresh in ground: the bytes from where the last scan
  // found the unfinished part will be scanned again.
  void restart() { state_ = State::Ground; }

  // The bytes of `setting`, which scan() of `stream` has just stopped
  // behind, with mode 40 replaced by the unknown mode 0, which the library
  // passes over: the other modes of the sequence still act, and its count
  // of parameters stays.
  std::string without_column_switch(std::string_view stream, const ModeSetting& setting) const;

 private:
  enum class State { Ground, Escape, EscapeIntermediate, Csi, Osc, String };

  // One parameter of a private mode sequence: its value (saturating as
  // the library's) and where its digits lie in the stream.
  struct Parameter {
    std::uint16_t value = 0;
    std::size_t first_digit = 0;
    std::size_t last_digit = 0;  // one past
    bool has_digits = false;
  };
  static constexpr std::size_t max_parameters = 24;

  // One byte; true when it ended a sequence that scan() stops behind.
  bool step(unsigned char byte, std::size_t at);
  void enter(State state, std::size_t at);
  void begin_csi(std::size_t at);
  bool step_csi(unsigned char byte, std::size_t at);
  bool finish_csi(unsigned char final_byte);
  // The C1 controls that act inside sequences; false for others.
  bool step_c1(unsigned char byte, std::size_t at);

  State state_ = State::Ground;
  std::size_t sequence_start_ = 0;  // where the state last left ground, in this scan's stream
  bool started_here_ = false;       // whether that was within the current stream
  std::size_t ground_since_ = 0;    // where ground was last entered, in this scan's stream

  // The control sequence being read.
  bool csi_plain_ = false;     // still a private mode setting the library would act on
  bool csi_first_ = false;     // no parameter byte read yet
  std::size_t csi_count_ = 0;  // index of the parameter being read
  std::array<Parameter, max_parameters> csi_parameters_{};
  std::optional<ModeSetting> found_;
};

}  // namespace brindlex
