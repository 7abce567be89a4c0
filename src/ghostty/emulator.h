// Emulator: the one owner of a libghostty-vt terminal and of the
// GhosttyEffects its callbacks write into.
//
// Move-only. The effects live on the heap so their address, registered as
// the library's user data, survives moves; the destructor frees the library
// terminal first and the effects after it. Only the thread that owns the
// Emulator (a terminal's actor) may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ghostty/effects.h"
#include "ghostty/ghostty_api.h"

namespace brindlex {

// Most cells a widening resize may leave the emulator holding, scrollback
// included. The library carries every row across a resize, widened to the
// new width, and later output only replaces rows one for one, while its
// scrollback limit counts bytes at the width the rows were made in: a
// terminal of one column keeps some 55,000 rows, which widened to 2048
// columns would take gigabytes. Twice the largest screen, so that a full
// scrollback of 80 columns still survives widening to 2048.
inline constexpr std::uint64_t max_widened_cells = 4194304;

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

  // Feeds child output. A failure caught in a callback during the call is
  // raised again here, after the library has returned.
  void feed(std::string_view bytes);
  // Same for a failure caught during the resize, before its result counts.
  // A widening whose rows would take more than max_widened_cells at the new
  // width first drops the scrollback, the primary screen's also while the
  // alternate one is shown; the screens themselves stay as they are.
  Result<void> resize(std::uint16_t cols, std::uint16_t rows);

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
  Emulator(GhosttyTerminal terminal, std::unique_ptr<GhosttyEffects> effects)
      : terminal_(terminal), effects_(std::move(effects)) {}

  template <class T>
  Result<T> get(GhosttyTerminalData key) const;
  Result<void> drop_scrollback_too_wide_for(std::uint16_t cols);
  Result<void> drop_scrollback_of_active_screen(std::uint16_t cols);
  // Control sequences of our own, which the library answers nothing to.
  // They cut short a sequence the child's output left unfinished, so only
  // the widenings that need them write them.
  void write_sequence(std::string_view sequence);
  void rethrow_caught_failure();
  void reset();

  GhosttyTerminal terminal_ = nullptr;
  std::unique_ptr<GhosttyEffects> effects_;
};

}  // namespace brindlex
