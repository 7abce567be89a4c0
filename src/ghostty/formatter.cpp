/*
 * Runs a library formatter over an Emulator's terminal and returns the output as a string or in
 * the caller's buffer. Callers adjust the base options, create turns them into an owned handle,
 * and either format call then uses it. A move nulls the source handle, so each formatter is freed
 * once.
 */
#include "ghostty/formatter.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "ghostty/ghostty_result.h"

namespace brindlex {
namespace {

// Releases a buffer the library allocated, with the length it came with.
class LibraryBuffer {
 public:
  LibraryBuffer(std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  LibraryBuffer(const LibraryBuffer&) = delete;
  LibraryBuffer& operator=(const LibraryBuffer&) = delete;
  ~LibraryBuffer() {
    // The null allocator here must match the one passed to ghostty_formatter_format_alloc.
    if (data_ != nullptr && length_ != 0) ghostty_free(nullptr, data_, length_);
  }

 private:
  std::uint8_t* data_;
  std::size_t length_;
};

}  // namespace

GhosttyFormatterTerminalOptions formatter_options(GhosttyFormatterFormat emit) {
  GhosttyFormatterTerminalOptions options{};
  options.size = sizeof options;
  options.emit = emit;
  options.unwrap = false;
  options.trim = true;
  // Each nested structure has its own size field, which the zero initialisation leaves at 0, so
  // each must be set separately.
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

Formatter::Formatter(Formatter&& other) noexcept : formatter_(std::exchange(other.formatter_, nullptr)) {}

Formatter& Formatter::operator=(Formatter&& other) noexcept {
  if (this != &other) {
    if (formatter_ != nullptr) ghostty_formatter_free(formatter_);
    formatter_ = std::exchange(other.formatter_, nullptr);
  }
  return *this;
}

Formatter::~Formatter() {
  if (formatter_ != nullptr) ghostty_formatter_free(formatter_);
}

Result<std::string> Formatter::format() {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  RETURN_IF_ERROR(ghostty_result(ghostty_formatter_format_alloc(formatter_, nullptr, &data, &length)));
  // Takes ownership before the checks below, so the early returns release the buffer too.
  const LibraryBuffer owned(data, length);
  // Tested before the pointer, so empty output with a null pointer is an empty string, not an
  // error.
  if (length == 0) return std::string();
  if (data == nullptr) return fail("Ghostty returned a null formatted buffer");
  if (length > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return fail("Ghostty formatted buffer is too large");
  }
  // The result is built before the guard's destructor runs, so the bytes are copied while the
  // buffer still exists.
  return std::string(reinterpret_cast<const char*>(data), length);
}

Result<std::size_t> Formatter::format_into(char* buffer, std::size_t capacity) {
  std::size_t written = 0;
  RETURN_IF_ERROR(ghostty_result(
      ghostty_formatter_format_buf(formatter_, reinterpret_cast<std::uint8_t*>(buffer), capacity, &written)));
  // Keeps a count larger than the buffer from reaching a caller that would use it as a length.
  if (written > capacity) return fail("Ghostty wrote beyond the row buffer");
  return written;
}

}  // namespace brindlex
