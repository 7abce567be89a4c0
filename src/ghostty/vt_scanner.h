// VtScanner: follows the library's parser through a terminal's output just
// far enough for the Emulator to feed it safely. It tells where a sequence
// that the output leaves unfinished begins, and it stops wherever the
// Emulator must step in before the library acts:
// - a private mode setting that permits switching the column count (mode
//   40) or grapheme clustering (mode 2027), both refused, or that may
//   switch screens (modes 47, 1047, 1049, set, reset or restored);
// - an operating system command past max_osc_bytes: the library keeps such
//   a string whole (a clipboard copy), however long;
// - combining marks and other code points that join the cell before them,
//   past max_marks_per_cell on one cell, or where the scanner cannot tell
//   how many that cell holds (after a control or a sequence, which may
//   have moved the cursor), for the Emulator to ask the library.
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

// Longest operating system command the library gets: far more than a title
// or a link takes; only a clipboard copy, which no client sees, is longer.
inline constexpr std::size_t max_osc_bytes = 65536;
// Most code points that may join one cell: more than any script or emoji
// sequence puts on one character.
inline constexpr std::size_t max_marks_per_cell = 8;

class VtScanner {
 public:
  // What the Emulator must step in for, at stream[begin, end).
  struct Stop {
    enum class Kind {
      ModeSetting,     // the setting's bytes; refused modes are the Emulator's to take out
      LongString,      // empty, where the OSC reaches max_osc_bytes; the rest of it goes nowhere
      UncountedMarks,  // empty, where joining code points begin on a cell of unknown count
      ExcessMarks,     // joining code points past max_marks_per_cell, which go nowhere
    };
    Kind kind = Kind::ModeSetting;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool sets_refused_mode = false;   // a mode setting that sets mode 40 or 2027
    bool may_switch_screens = false;  // a mode setting naming mode 47, 1047 or 1049
  };

  // The next scans are of a new stream, whose positions count from its
  // start; a sequence that began in an earlier one is not reported (its
  // bytes are no longer at hand).
  void new_stream();

  // Scans stream[from, ...) in the state the last scan left, and stops
  // behind the first place the Emulator must step in, or at the end (none
  // then).
  std::optional<Stop> scan(std::string_view stream, std::size_t from);

  // Where, from `from` on, the sequence that the parser is amid, cut short
  // by the Emulator, has ended: behind its final byte, or, for a string, at
  // the ESC that ends it, which the library then reads as a sequence of
  // its own; `from` when amid none; none when the stream ends first.
  std::optional<std::size_t> skip_rest_of_sequence(std::string_view stream, std::size_t from);

  // The cell that the code points at an UncountedMarks stop join already
  // holds this many of them.
  void count_marks(std::size_t marks);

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
  // behind, with modes 40 and 2027 replaced by the unknown mode 0, which
  // the library passes over: the other modes of the sequence still act,
  // and its count of parameters stays.
  std::string without_refused_modes(std::string_view stream, const Stop& setting) const;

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

  // Ground, from `at` to the next ESC or the end, or to a stop.
  std::optional<Stop> scan_ground(std::string_view stream, std::size_t& at);
  std::optional<Stop> joining_code_points(std::string_view stream, std::size_t& at, std::size_t length);
  // One byte outside ground; true when it ended a sequence that scan()
  // stops behind, or made an OSC too long.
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
  std::size_t osc_bytes_ = 0;       // of the OSC being read

  // The cell that joining code points would join: how many it holds, when
  // known (the last thing printed was a character).
  std::size_t marks_ = 0;
  bool marks_known_ = false;

  // The control sequence being read.
  bool csi_plain_ = false;     // still a private mode setting the library would act on
  bool csi_first_ = false;     // no parameter byte read yet
  std::size_t csi_count_ = 0;  // index of the parameter being read
  std::array<Parameter, max_parameters> csi_parameters_{};
  std::optional<Stop> found_;
};

}  // namespace brindlex
