/*
 * Wraps the library's C formatter calls in a move-only handle that writes into a buffer the caller
 * owns. Options built from formatter_options go to create, which binds a handle to the emulator's
 * terminal for the format calls. Both of those make the same library call and differ in whether
 * lack of space is an error or an empty optional.
 */
#include "ghostty/formatter.h"

#include <cstdint>
#include <utility>

#include "ghostty/ghostty_result.h"

namespace brindlex {
GhosttyFormatterTerminalOptions formatter_options(GhosttyFormatterFormat emit) {
  // The braces zero every field, which is what keeps the extras' flags off without naming them.
  GhosttyFormatterTerminalOptions options{};
  options.size = sizeof options;
  options.emit = emit;
  options.unwrap = false;
  options.trim = true;
  // Each nested structure carries its own size, which the outer one does not cover.
  options.extra.size = sizeof options.extra;
  options.extra.screen.size = sizeof options.extra.screen;
  options.selection = nullptr;
  return options;
}

Result<Formatter> Formatter::create(const Emulator& emulator, const GhosttyFormatterTerminalOptions& options) {
  GhosttyFormatter formatter = nullptr;
  RETURN_IF_ERROR(ghostty_result(ghostty_formatter_terminal_new(nullptr, &formatter, emulator.handle(), options)));
  if (formatter == nullptr) return fail("Ghostty returned a null formatter");
  return Formatter(formatter);
}

// The source is left null, so its destructor does not free the handle a second time.
Formatter::Formatter(Formatter&& other) noexcept : formatter_(std::exchange(other.formatter_, nullptr)) {}

Formatter& Formatter::operator=(Formatter&& other) noexcept {
  // Without this test a self-move would free the handle and then store the dangling pointer again.
  if (this != &other) {
    if (formatter_ != nullptr) ghostty_formatter_free(formatter_);
    formatter_ = std::exchange(other.formatter_, nullptr);
  }
  return *this;
}

Formatter::~Formatter() {
  if (formatter_ != nullptr) ghostty_formatter_free(formatter_);
}

Result<std::size_t> Formatter::format_into(char* buffer, std::size_t capacity) {
  std::size_t written = 0;
  RETURN_IF_ERROR(ghostty_result(
      ghostty_formatter_format_buf(formatter_, reinterpret_cast<std::uint8_t*>(buffer), capacity, &written)));
  // With a capacity of 80, a count of 80 is a full buffer and passes, while 81 fails, so a
  // returned count never exceeds the buffer.
  if (written > capacity) return fail("Ghostty wrote beyond the row buffer");
  return written;
}

Result<std::optional<std::size_t>> Formatter::format_within(char* buffer, std::size_t capacity) {
  std::size_t written = 0;
  const GhosttyResult result =
      ghostty_formatter_format_buf(formatter_, reinterpret_cast<std::uint8_t*>(buffer), capacity, &written);
  // Tested before ghostty_result, which would turn this code into an error. The empty optional
  // also stays distinct from a count of 0, which means that the output was empty.
  if (result == GHOSTTY_OUT_OF_SPACE) return std::optional<std::size_t>();
  RETURN_IF_ERROR(ghostty_result(result));
  if (written > capacity) return fail("Ghostty wrote beyond the screen buffer");
  return std::optional<std::size_t>(written);
}

}  // namespace brindlex
