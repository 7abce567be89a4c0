// Helpers shared by the emulator tests: a ready library terminal, a
// terminal record behind its lock, and a way to mark that lock poisoned the
// way a failing thread would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "protocol/terminal_info.h"

namespace brindlex::testing {

inline constexpr std::uint64_t test_scrollback = 2097152;

inline Emulator make_emulator(std::uint16_t cols, std::uint16_t rows) {
  Result<Emulator> emulator = Emulator::create(cols, rows, test_scrollback);
  if (!emulator) throw std::runtime_error(emulator.error().to_string());
  return std::move(*emulator);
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
