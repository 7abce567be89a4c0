#include "ghostty/emulator.h"

#include <algorithm>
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
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_USERDATA, effects)));
  RETURN_IF_ERROR(
      ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_WRITE_PTY, as_option(&on_write_pty))));
  return ghostty_result(
      ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_TITLE_CHANGED, as_option(&on_title_changed)));
}

// No client is shown images, yet by default the library gathers what a
// child sends of them: a transmission in chunks up to some 400 MiB before
// it gives up, however small the storage limit, one sequence up to 64 MiB,
// and images up to 10 MB. With no storage and no payload kept, it drops
// every image sequence as it reads it, and answers no query about images.
Result<void> refuse_images(GhosttyTerminal terminal) {
  const std::uint64_t no_storage = 0;
  RETURN_IF_ERROR(
      ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT, &no_storage)));
  const std::size_t no_payload = 0;
  return ghostty_result(ghostty_terminal_set(terminal, GHOSTTY_TERMINAL_OPT_APC_MAX_BYTES_KITTY, &no_payload));
}

}  // namespace

Result<Emulator> Emulator::create(std::uint16_t cols, std::uint16_t rows, std::uint64_t max_scrollback) {
  if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
  GhosttyTerminal terminal = nullptr;
  const GhosttyTerminalOptions options{cols, rows, max_scrollback};
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_new(nullptr, &terminal, options)));
  if (terminal == nullptr) return fail("Ghostty returned a null terminal");
  Emulator emulator(terminal, std::make_unique<GhosttyEffects>(), cols, rows);
  RETURN_IF_ERROR(refuse_images(terminal));
  RETURN_IF_ERROR(register_callbacks(terminal, emulator.effects_.get()));
  return emulator;
}

Emulator::Emulator(Emulator&& other) noexcept
    : terminal_(std::exchange(other.terminal_, nullptr)),
      effects_(std::move(other.effects_)),
      output_(std::move(other.output_)) {}

Emulator& Emulator::operator=(Emulator&& other) noexcept {
  if (this != &other) {
    reset();
    terminal_ = std::exchange(other.terminal_, nullptr);
    effects_ = std::move(other.effects_);
    output_ = std::move(other.output_);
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
  // Emptying the slot before throwing raises a failure only once. Left in place, it would be
  // thrown again by the next feed, and on_write_pty would go on dropping replies.
  if (std::exception_ptr failure = std::exchange(effects_->caught_failure, nullptr)) {
    std::rethrow_exception(failure);
  }
}

void Emulator::feed(std::string_view bytes) {
  output_.scanner.new_stream();
  if (output_.dropping_cut_tail) {
    std::optional<std::size_t> end = output_.scanner.skip_rest_of_sequence(bytes, 0);
    if (!end) return;
    bytes.remove_prefix(*end);
    output_.dropping_cut_tail = false;
    output_.scanner.new_stream();
  }
  std::string joined;
  std::string_view stream = bytes;
  if (!output_.held.empty()) {
    joined = std::exchange(output_.held, std::string()).append(bytes);
    stream = joined;
  }
  // What the library has been given or was kept from it, and where the
  // scan goes on.
  std::size_t fed = 0;
  bool saw_switch = false;
  while (std::optional<VtScanner::Stop> stop = output_.scanner.scan(stream, fed)) {
    write_sequence(stream.substr(fed, stop->begin - fed));
    fed = stop->end;
    switch (stop->kind) {
      case VtScanner::Stop::Kind::ModeSetting:
        write_mode_setting(stream, *stop);
        saw_switch = saw_switch || stop->may_switch_screens;
        break;
      case VtScanner::Stop::Kind::UncountedMarks: output_.scanner.count_marks(marks_on_joined_cell()); break;
      case VtScanner::Stop::Kind::ExcessMarks: break;
      case VtScanner::Stop::Kind::LongString: fed = cut_long_string(stream, fed); break;
    }
  }
  std::size_t held_from = stream.size();
  std::optional<std::size_t> unfinished = output_.scanner.unfinished_from(stream);
  if (unfinished && !output_.dropping_cut_tail && *unfinished >= fed &&
      stream.size() - *unfinished <= held_tail_limit) {
    held_from = *unfinished;
  }
  write_sequence(stream.substr(fed, held_from - fed));
  if (held_from < stream.size()) {
    output_.held.assign(stream.substr(held_from));
    output_.scanner.restart();  // the parser stands in ground before the held bytes
  }
  keep_size_and_screens(saw_switch);
  rethrow_caught_failure();
}

std::size_t Emulator::cut_long_string(std::string_view stream, std::size_t at) {
  write_sequence("\x07");  // ends the library's copy where it reached the limit
  std::optional<std::size_t> end = output_.scanner.skip_rest_of_sequence(stream, at);
  if (end) return *end;
  output_.dropping_cut_tail = true;
  return stream.size();
}

std::size_t Emulator::marks_on_joined_cell() const {
  Result<CursorPosition> cursor = this->cursor();
  Result<bool> pending_wrap = get<bool>(GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP);
  if (!cursor || !pending_wrap) return max_marks_per_cell;
  // The cell before the cursor, or the cursor's own at a pending wrap; a
  // wide character may have its mark on either of its two cells.
  const int joined = *pending_wrap ? cursor->x : cursor->x - 1;
  if (joined < 0) return max_marks_per_cell;  // nothing there to join
  std::size_t most = 0;
  for (int x = joined; x >= std::max(joined - 1, 0); --x) {
    Result<std::size_t> code_points = code_points_in_cell(static_cast<std::uint16_t>(x), cursor->y);
    if (!code_points) return max_marks_per_cell;
    most = std::max(most, *code_points > 0 ? *code_points - 1 : 0);
  }
  return most;
}

Result<std::size_t> Emulator::code_points_in_cell(std::uint16_t x, std::uint16_t y) const {
  ASSIGN_OR_RETURN(GhosttyGridRef ref, grid_ref_at(GHOSTTY_POINT_TAG_ACTIVE, x, y));
  std::size_t count = 0;
  const GhosttyResult code = ghostty_grid_ref_graphemes(&ref, nullptr, 0, &count);
  if (code != GHOSTTY_OUT_OF_SPACE) RETURN_IF_ERROR(ghostty_result(code));
  return count;
}

void Emulator::write_mode_setting(std::string_view stream, const VtScanner::Stop& setting) {
  // The last moment the primary screen can be counted before it may be
  // hidden.
  if (setting.may_switch_screens && shows(GHOSTTY_TERMINAL_SCREEN_PRIMARY))
    output_.hidden_primary_rows = counted_rows();
  if (setting.sets_refused_mode) {
    write_sequence(output_.scanner.without_refused_modes(stream, setting));
  } else {
    write_sequence(stream.substr(setting.begin, setting.end - setting.begin));
  }
}

void Emulator::keep_size_and_screens(bool saw_switch) {
  Result<std::uint16_t> cols = columns();
  Result<std::uint16_t> rows = screen_rows();
  if (!cols || !rows || *cols != output_.cols || *rows != output_.rows) {
    (void)ghostty_terminal_mode_set(terminal_, GHOSTTY_MODE_ENABLE_MODE_3, false);
    (void)ghostty_terminal_mode_set(terminal_, GHOSTTY_MODE_132_COLUMN, false);
    (void)ghostty_terminal_resize(terminal_, output_.cols, output_.rows, 0, 0);
  }
  const bool alternate = !shows(GHOSTTY_TERMINAL_SCREEN_PRIMARY);
  if (alternate && !output_.shown_alternate && !saw_switch) output_.hidden_primary_rows.reset();
  output_.shown_alternate = alternate;
}

Result<void> Emulator::resize(std::uint16_t cols, std::uint16_t rows) {
  RETURN_IF_ERROR(drop_scrollback_too_wide_for(cols));
  const GhosttyResult code = ghostty_terminal_resize(terminal_, cols, rows, 0, 0);
  rethrow_caught_failure();
  RETURN_IF_ERROR(ghostty_result(code));
  follow_hidden_rows(cols, rows);
  output_.cols = cols;
  output_.rows = rows;
  return {};
}

void Emulator::follow_hidden_rows(std::uint16_t cols, std::uint16_t rows) {
  if (!output_.hidden_primary_rows || shows(GHOSTTY_TERMINAL_SCREEN_PRIMARY)) return;
  std::uint64_t most = *output_.hidden_primary_rows;
  // A narrowing rewraps each row into at most ceil(old / (new - 1)) rows,
  // as a wide character may leave a row's last cell empty (at one column,
  // a row a cell); a taller screen adds rows.
  if (cols < output_.cols) {
    const std::uint64_t room = cols > 1 ? cols - 1u : 1u;
    most *= (output_.cols + room - 1) / room;
  }
  if (rows > output_.rows) most += rows - output_.rows;
  output_.hidden_primary_rows = most;
}

// Only a widening can multiply what the rows take: a narrowing rewraps the
// same cells into more rows.
Result<void> Emulator::drop_scrollback_too_wide_for(std::uint16_t cols) {
  ASSIGN_OR_RETURN(std::uint16_t current, columns());
  if (cols <= current) return {};
  ASSIGN_OR_RETURN(GhosttyTerminalScreen screen, active_screen());
  if (screen != GHOSTTY_TERMINAL_SCREEN_ALTERNATE) return drop_scrollback_of_active_screen(cols);
  // The resize widens the hidden primary screen too, and the scrollback is
  // that screen's; when it surely holds too few rows, nothing is written.
  if (output_.hidden_primary_rows && *output_.hidden_primary_rows * cols <= max_widened_cells) return {};
  // Mode 47 switches screens without clearing one or moving a cursor; its
  // setting is put back, so no checkpoint shows the visit.
  bool was_set = false;
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_mode_get(terminal_, GHOSTTY_MODE_ALT_SCREEN_LEGACY, &was_set)));
  write_own_sequence("\x1b[?47l");
  Result<void> dropped = drop_scrollback_of_active_screen(cols);
  output_.hidden_primary_rows = counted_rows();
  write_own_sequence("\x1b[?47h");
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_mode_set(terminal_, GHOSTTY_MODE_ALT_SCREEN_LEGACY, was_set)));
  return dropped;
}

Result<void> Emulator::drop_scrollback_of_active_screen(std::uint16_t cols) {
  ASSIGN_OR_RETURN(std::uint64_t rows, total_rows());
  if (rows * cols > max_widened_cells) write_own_sequence("\x1b[3J");
  return {};
}

void Emulator::write_sequence(std::string_view sequence) {
  ghostty_terminal_vt_write(terminal_, reinterpret_cast<const std::uint8_t*>(sequence.data()), sequence.size());
}

void Emulator::write_own_sequence(std::string_view sequence) {
  // Amid a sequence too long to have been held back: ours ends it, and the
  // rest of it must not follow as text.
  if (output_.scanner.amid_sequence()) output_.dropping_cut_tail = true;
  write_sequence(sequence);
}

template <class T>
Result<T> Emulator::get(GhosttyTerminalData key) const {
  // The library writes through an untyped pointer, so T must be exactly the type noted beside the
  // key in ghostty_api.h; the compiler cannot catch a mismatch.
  T value{};
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_get(terminal_, key, &value)));
  return value;
}

Result<GhosttyTerminalScreen> Emulator::active_screen() const {
  return get<GhosttyTerminalScreen>(GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN);
}

bool Emulator::shows(GhosttyTerminalScreen screen) const {
  Result<GhosttyTerminalScreen> shown = active_screen();
  return shown && *shown == screen;
}

std::optional<std::uint64_t> Emulator::counted_rows() const {
  Result<std::uint64_t> rows = total_rows();
  if (!rows) return std::nullopt;
  return *rows;
}

Result<std::uint16_t> Emulator::columns() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_COLS); }
Result<std::uint16_t> Emulator::screen_rows() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_ROWS); }
Result<std::uint16_t> Emulator::cursor_x() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_CURSOR_X); }
Result<std::uint16_t> Emulator::cursor_y() const { return get<std::uint16_t>(GHOSTTY_TERMINAL_DATA_CURSOR_Y); }

Result<CursorPosition> Emulator::cursor() const {
  ASSIGN_OR_RETURN(std::uint16_t x, cursor_x());
  ASSIGN_OR_RETURN(std::uint16_t y, cursor_y());
  return CursorPosition{x, y};
}

Result<bool> Emulator::origin_mode() const {
  bool set = false;
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_mode_get(terminal_, GHOSTTY_MODE_ORIGIN, &set)));
  return set;
}

Result<std::uint64_t> Emulator::total_rows() const {
  ASSIGN_OR_RETURN(std::size_t total, get<std::size_t>(GHOSTTY_TERMINAL_DATA_TOTAL_ROWS));
  return std::uint64_t{total};
}

Result<std::optional<std::string>> Emulator::title() const {
  ASSIGN_OR_RETURN(GhosttyString title, get<GhosttyString>(GHOSTTY_TERMINAL_DATA_TITLE));
  // The length is tested before the pointer, so an empty title with a null pointer counts as
  // absent, not as an error.
  if (title.len == 0) return std::optional<std::string>();
  if (title.ptr == nullptr) return fail("Ghostty returned a null title");
  if (title.len > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) return fail("Ghostty title is too large");
  std::string_view text(reinterpret_cast<const char*>(title.ptr), title.len);
  RETURN_IF_ERROR(check_utf8(text));
  // Copies the text, because the view points into library memory that the next change to the
  // terminal may invalidate.
  return std::optional<std::string>(text);
}

Result<GhosttyGridRef> Emulator::grid_ref(std::uint16_t x, std::uint32_t y) const {
  return grid_ref_at(GHOSTTY_POINT_TAG_SCREEN, x, y);
}

Result<GhosttyGridRef> Emulator::grid_ref_at(GhosttyPointTag tag, std::uint16_t x, std::uint32_t y) const {
  GhosttyPoint point{};
  point.tag = tag;
  point.value.coordinate = GhosttyPointCoordinate{x, y};
  GhosttyGridRef ref{};
  ref.size = sizeof ref;
  RETURN_IF_ERROR(ghostty_result(ghostty_terminal_grid_ref(terminal_, point, &ref)));
  return ref;
}

}  // namespace brindlex
