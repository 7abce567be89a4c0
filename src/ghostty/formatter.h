// Formatter: the one owner of a libghostty-vt formatter bound to an
// Emulator. A formatter lives only inside the call that needs it and is
// freed on every path after its creation; it must not outlive the Emulator.
// Actor thread only, like the Emulator.
#pragma once

#include <cstddef>
#include <optional>

#include "base/error.h"
#include "ghostty/emulator.h"
#include "ghostty/ghostty_api.h"

namespace brindlex {

// `emit` with unwrap, trim, every extra off, no selection and every
// versioned size filled in: the base that callers switch flags on in.
GhosttyFormatterTerminalOptions formatter_options(GhosttyFormatterFormat emit);

class Formatter {
 public:
  // Fails with the mapped result or "Ghostty returned a null formatter".
  static Result<Formatter> create(const Emulator& emulator, const GhosttyFormatterTerminalOptions& options);

  Formatter(Formatter&& other) noexcept;
  Formatter& operator=(Formatter&& other) noexcept;
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;
  ~Formatter();

  // Writes into the first `capacity` bytes of `buffer` and returns the count
  // written. Fails with the mapped result ("Ghostty output buffer is too
  // small" when it does not fit) or "Ghostty wrote beyond the row buffer".
  Result<std::size_t> format_into(char* buffer, std::size_t capacity);
  // The same, but output that does not fit is none rather than a failure:
  // the library stops writing once the buffer is full, so a caller learns
  // that it is too large at the cost of `capacity` bytes. Fails with the
  // mapped result or "Ghostty wrote beyond the screen buffer".
  Result<std::optional<std::size_t>> format_within(char* buffer, std::size_t capacity);

 private:
  explicit Formatter(GhosttyFormatter formatter) : formatter_(formatter) {}

  GhosttyFormatter formatter_ = nullptr;
};

}  // namespace brindlex
