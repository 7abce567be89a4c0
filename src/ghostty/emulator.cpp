#include "ghostty/emulator.h"

#include <limits>
#include <utility>

#include "base/utf8.h"
#include "ghostty/ghostty_result.h"

namespace brindlex {
namespace {

// The library takes function pointers through its untyped option value.
const void* as_option(GhosttyTerminalWritePtyFn callback) { return reinterpret_cast<const void*>(callback); }
const void* as_option(GhosttyTerminalTitleChangedFn callback) { return reinterpret_cast<const void*>(callback); }

Result<void> register_callbacks(GhosttyTerminal terminal, GhosttyEffects* effects) {
  if (auto set = ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_USERDATA, effects)); !set) {
    return set;
  }
  if (auto set =
          ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_WRITE_PTY, as_option(&on_write_pty)));
      !set) {
    return set;
  }
  return ghostty_result(
      ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_TITLE_CHANGED, as_option(&on_title_changed)));
}

}  // namespace

Result<Emulator> Emulator::create(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback) {
  if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
  GhosttyTerminal terminal = nullptr;
  const GhosttyTerminalOptions options{cols, rows, max_scrollback};
  if (auto made = ghostty_result(ghostty_terminal_new(nullptr, &terminal, options)); !made) {
    return fail(std::move(made).error());
  }
  if (terminal == nullptr) return fail("Ghostty returned a null terminal");
  Emulator emulator(terminal, std::make_unique<GhosttyEffects>());
  if (auto registered = register_callbacks(terminal, emulator.effects_.get()); !registered) {
    return fail(std::move(registered).error());
  }
  return emulator;
}

Emulator::Emulator(Emulator&& other) noexcept
    : terminal_(std::exchange(other.terminal_, nullptr)), effects_(std::move(other.effects_)) {}

Emulator& Emulator::operator=(Emulator&& other) noexcept {
  if (this != &other) {
    reset();
    terminal_ = std::exchange(other.terminal_, nullptr);
    effects_ = std::move(other.effects_);
  }
  return *this;
}

Emulator::~Emulator() { reset(); }

void Emulator::reset() {
  // The library may still reach its user data until the terminal is gone.
  if (terminal_ != nullptr) ghostty_terminal_free(std::exchange(terminal_, nullptr));
  effects_.reset();
}

void Emulator::rethrow_caught_failure() {
  if (std::exception_ptr failure = std::exchange(effects_->caught_failure, nullptr)) {
    std::rethrow_exception(failure);
  }
}

void Emulator::feed(std::string_view bytes) {
  ghostty_terminal_vt_write(terminal_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  rethrow_caught_failure();
}

Result<void> Emulator::resize(std::uint16_t cols, std::uint16_t rows) {
  const GhosttyResult code = ghostty_terminal_resize(terminal_, cols, rows, 0, 0);
  rethrow_caught_failure();
  return ghostty_result(code);
}

template <class T>
Result<T> Emulator::get(GhosttyTerminalData key) const {
  T value{};
  if (auto got = ghostty_result(ghostty_terminal_get(terminal_, key, &value)); !got)
    return fail(std::move(got).error());
  return value;
}

Result<std::uint16_t> Emulator::columns() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_COLS); }
Result<std::uint16_t> Emulator::screen_rows() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_ROWS); }
Result<std::uint16_t> Emulator::cursor_x() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_CURSOR_X); }
Result<std::uint16_t> Emulator::cursor_y() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_CURSOR_Y); }

Result<CursorPosition> Emulator::cursor() const {
  Result<std::uint16_t> x = cursor_x();
  if (!x) return fail(std::move(x).error());
  Result<std::uint16_t> y = cursor_y();
  if (!y) return fail(std::move(y).error());
  return CursorPosition{*x, *y};
}

Result<std::uint64_t> Emulator::total_rows() const {
  Result<std::size_t> total = get<std::size_t>(GHOSTTY_TERMINAL_DATA_TOTAL_ROWS);
  if (!total) return fail(std::move(total).error());
  return std::uint64_t{*total};
}

Result<std::optional<std::string>> Emulator::title() const {
  Result<GhosttyString> title = get<GhosttyString>(GHOSTTY_TERMINAL_DATA_TITLE);
  if (!title) return fail(std::move(title).error());
  if (title->len == 0) return std::optional<std::string>();
  if (title->ptr == nullptr) return fail("Ghostty returned a null title");
  if (title->len > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) return fail("Ghostty title is too large");
  std::string_view text(reinterpret_cast<const char*>(title->ptr), title->len);
  if (auto valid = check_utf8(text); !valid) return fail(std::move(valid).error());
  return std::optional<std::string>(text);
}

Result<GhosttyGridRef> Emulator::grid_ref(std::uint16_t x, std::uint32_t y) const {
  GhosttyPoint point{};
  point.tag = GHOSTTY_POINT_TAG_SCREEN;
  point.value.coordinate = GhosttyPointCoordinate{x, y};
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  if (auto got = ghostty_result(ghostty_terminal_grid_ref(terminal_, point, &ref)); !got) {
    return fail(std::move(got).error());
  }
  return ref;
}

}  // namespace brindlex
