// Emulator: the one owner of a libghostty-vt terminal and of the
// GhosttyEffects its callbacks write into.
//
// The size is the clients' to set: nothing the child writes changes it. The
// child may not permit a switch of the column count (mode 40 is kept off,
// so DECCOLM changes nothing), and should the library take a size from the
// child's output all the same, it is put back after the feed.
//
// What the child's output makes the library hold is bounded here, where
// the library sets no bound of its own: a cell keeps at most
// max_marks_per_cell code points that join it (grapheme clustering, mode
// 2027, under which joined emoji would grow one cell without end, is kept
// off), an operating system command at most its first max_osc_bytes, and
// no image is kept (kitty graphics are dropped as they are read).
//
// A resize may write sequences of its own into the library's parser (to
// drop a scrollback the widening would blow up). So that they never cut
// into a sequence the child left unfinished, the unfinished tail of each
// feed (an escape sequence, a string or a UTF-8 character; it shows nothing
// until it is complete) is held back and fed with the next output. A tail
// longer than held_tail_limit (a string that long) is fed as it comes;
// should a resize cut into it, what follows of it is dropped, so that none
// of it shows as text.
//
// Move-only. The effects live on the heap so their address, registered as
// the library's user data, survives moves; the destructor frees the library
// terminal first and the effects after it. Only the thread that owns the
// Emulator (a terminal's actor) may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ghostty/effects.h"
#include "ghostty/ghostty_api.h"
#include "ghostty/vt_scanner.h"

namespace brindlex {

// Most cells a widening resize may leave the emulator holding, scrollback
// included. The library carries every row across a resize, widened to the
// new width, and later output only replaces rows one for one, while its
// scrollback limit counts bytes at the width the rows were made in: a
// terminal of one column keeps some 55,000 rows, which widened to 2048
// columns would take gigabytes. Twice the largest screen, so that a full
// scrollback of 80 columns still survives widening to 2048.
inline constexpr std::uint64_t max_widened_cells = 4194304;

// Most bytes of an unfinished sequence a feed holds back: more than the
// largest chunk of an image that the kitty graphics protocol sends.
inline constexpr std::size_t held_tail_limit = 8192;

// Zero-based; the row counts within the visible screen.
struct CursorPosition {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
};

class Emulator {
 public:
  // Fails with "terminal dimensions must be positive" for 0 columns or rows,
  // "Ghostty returned a null terminal", or the mapped library result. The
  // callbacks are registered before it returns, and the library keeps no
  // images.
  static Result<Emulator> create(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback);

  Emulator(Emulator&& other) noexcept;
  Emulator& operator=(Emulator&& other) noexcept;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  ~Emulator();

  // Feeds child output, all but its unfinished tail, which waits for the
  // next feed. A failure caught in a callback during the call is raised
  // again here, after the library has returned.
  void feed(std::string_view bytes);
  // Same for a failure caught during the resize, before its result counts.
  // A widening whose rows would take more than max_widened_cells at the new
  // width first drops the scrollback, the primary screen's also while the
  // alternate one is shown; the screens themselves stay as they are.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);

  // The bytes a feed holds back.
  std::string_view held_tail() const { return output_.held; }

  Result<std::uint16_t> columns() const;
  Result<std::uint16_t> screen_rows() const;
  Result<std::uint16_t> cursor_x() const;
  Result<std::uint16_t> cursor_y() const;
  // The column, then the row.
  Result<CursorPosition> cursor() const;
  // Whether cursor positions count from the scroll region's top-left corner
  // (DECOM).
  Result<bool> origin_mode() const;
  // Rows of the screen and its scrollback together.
  Result<std::uint64_t> total_rows() const;
  // The title the child last set; absent when none or empty. Fails with the
  // mapped result, "Ghostty returned a null title", "Ghostty title is too
  // large" or the UTF-8 error.
  Result<std::optional<std::string>> title() const;
  // The cell at column x of row y counted over scrollback and screen.
  Result<GhosttyGridRef> grid_ref(std::uint16_t x, std::uint32_t y) const;

  GhosttyEffects& effects() { return *effects_; }
  GhosttyTerminal handle() const { return terminal_; }

 private:
  Emulator(GhosttyTerminal terminal, std::unique_ptr<GhosttyEffects> effects, std::uint16_t cols, std::uint16_t rows)
      : terminal_(terminal), effects_(std::move(effects)) {
    output_.cols = cols;
    output_.rows = rows;
    output_.hidden_primary_rows = rows;
  }

  template <class T>
  Result<T> get(GhosttyTerminalData key) const;
  Result<GhosttyTerminalScreen> active_screen() const;
  // False also when the library cannot tell.
  bool shows(GhosttyTerminalScreen screen) const;
  // total_rows(), none when the library cannot tell.
  std::optional<std::uint64_t> counted_rows() const;

  // Feed steps: a mode setting the scan stopped behind; an operating
  // system command that reached max_osc_bytes at `at`, ended there for the
  // library, whose rest goes nowhere (the position where the scan goes on);
  // the code points that already join the cell the next joining one would
  // join, which the scan cannot tell after a control or a sequence; then
  // what the feed has done to the size and the screens.
  void write_mode_setting(std::string_view stream, const VtScanner::Stop& setting);
  std::size_t cut_long_string(std::string_view stream, std::size_t at);
  std::size_t marks_on_joined_cell() const;
  Result<std::size_t> code_points_in_cell(std::uint16_t x, std::uint16_t y) const;
  Result<GhosttyGridRef> grid_ref_at(GhosttyPointTag tag, std::uint16_t x, std::uint32_t y) const;
  // The size put back if it changed, and what is known of the primary
  // screen forgotten if it was hidden in a way the scan did not see.
  void keep_size_and_screens(bool saw_switch);

  Result<void> drop_scrollback_too_wide_for(std::uint16_t cols);
  Result<void> drop_scrollback_of_active_screen(std::uint16_t cols);
  // The most rows the hidden primary screen can have after the resize to
  // `cols` x `rows`: a narrowing rewraps its rows into more.
  void follow_hidden_rows(std::uint16_t cols, std::uint16_t rows);
  void write_sequence(std::string_view sequence);
  // Control sequences of our own, which the library answers nothing to.
  void write_own_sequence(std::string_view sequence);
  void rethrow_caught_failure();
  void reset();

  // What the Emulator keeps of the child's output and the screens between
  // feeds; moved with the Emulator as one.
  struct OutputState {
    // The size the clients set.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    VtScanner scanner;
    std::string held;                // the unfinished tail of the last feed
    bool dropping_cut_tail = false;  // the rest of a sequence a resize cut into is not fed
    // While the alternate screen is shown: at most how many rows the
    // primary one has, none when not known. Taken right before each switch
    // the scan sees, so most widenings need no visit to count them.
    std::optional<std::uint64_t> hidden_primary_rows;
    bool shown_alternate = false;  // as the last feed left it
  };

  GhosttyTerminal terminal_ = nullptr;
  std::unique_ptr<GhosttyEffects> effects_;
  OutputState output_;
};

}  // namespace brindlex
