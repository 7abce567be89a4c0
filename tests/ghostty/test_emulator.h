// Helpers shared by the emulator tests: a ready library terminal, its
// screen formatted without a limit that matters, a terminal record behind
// its lock, and a way to mark that lock poisoned the way a failing thread
// would.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "ghostty/format_screen.h"
#include "protocol/terminal_info.h"

namespace brindlex::testing {

inline constexpr std::uint64_t test_scrollback = 2097152;

inline Emulator make_emulator(std::uint16_t cols, std::uint16_t rows) {
  Result<Emulator> emulator = Emulator::create(cols, rows, test_scrollback);
  if (!emulator) throw std::runtime_error(emulator.error().to_string());
  return std::move(*emulator);
}

// Far above what any test's screen takes.
inline constexpr std::size_t test_format_limit = 16 * 1024 * 1024;

// format_screen within test_format_limit; a screen over it is a failure.
inline Result<std::string> screen_text(const Emulator& emulator, ScreenEmit emit) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, format_screen(emulator, emit, test_format_limit));
  if (!text) return fail("the screen exceeds the test's limit");
  return std::move(*text);
}

inline TerminalInfo info_titled(std::string title) {
  TerminalInfo info;
  info.id = 7;
  info.title = std::move(title);
  info.cols = 80;
  info.rows = 24;
  return info;
}

inline void poison(PoisonRwLock<TerminalInfo>& info) {
  try {
    auto record = info.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(info.poisoned());
}

}  // namespace brindlex::testing
