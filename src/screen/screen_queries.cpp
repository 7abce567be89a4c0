#include "screen/screen_queries.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "ghostty/format_screen.h"
#include "ghostty/formatter.h"
#include "json/writer.h"
#include "protocol/frame.h"

namespace brindlex {
namespace {

std::string over_budget() { return cat("rows exceed ", max_rows_bytes, " byte limit"); }

// One row, from its first to its last column, as plain text into `buffer`.
Result<std::size_t> format_row(const Emulator& emulator, std::uint32_t y, char* buffer, std::size_t room) {
  ASSIGN_OR_RETURN(std::uint16_t columns, emulator.columns());
  // Without the zero case, columns - 1 would wrap to 65535 when narrowed.
  const std::uint16_t last = columns == 0 ? 0 : static_cast<std::uint16_t>(columns - 1);
  ASSIGN_OR_RETURN(GhosttyGridRef start, emulator.grid_ref(0, y));
  ASSIGN_OR_RETURN(GhosttyGridRef end, emulator.grid_ref(last, y));
  const GhosttySelection selection{sizeof(GhosttySelection), start, end, false};
  GhosttyFormatterTerminalOptions options = formatter_options(GHOSTTY_FORMATTER_FORMAT_PLAIN);
  // The options hold a pointer, so `selection` must outlive their use in creating the formatter.
  options.selection = &selection;
  ASSIGN_OR_RETURN(Formatter formatter, Formatter::create(emulator, options));
  return formatter.format_into(buffer, room);
}

// Appends rows first_row .. total - 1 to `lines`, counting each row's JSON
// size into `used`.
Result<void> read_lines(const Emulator& emulator, std::uint64_t first_row, std::uint64_t total, std::size_t used,
                        std::vector<std::string>& lines) {
  // The caller must pass `used` no larger than the budget, or this subtraction wraps. One buffer
  // serves all rows, since `used` only grows and the room for later rows only shrinks.
  const std::size_t scratch_size = max_rows_bytes - used;
  const auto scratch = std::make_unique_for_overwrite<char[]>(scratch_size);
  for (std::uint64_t y = first_row; y < total; ++y) {
    if (y > std::numeric_limits<std::uint32_t>::max()) return fail("terminal row index exceeds u32");
    // JSON escaping never shortens text, so a row whose raw bytes do not fit here could not fit
    // the budget either.
    const std::size_t room = max_rows_bytes - used;
    ASSIGN_OR_RETURN(std::size_t written, format_row(emulator, static_cast<std::uint32_t>(y), scratch.get(), room),
                     cat(over_budget(), " or formatting failed"));
    const std::string_view text(scratch.get(), written);
    RETURN_IF_ERROR(check_utf8(text));
    used += json::escaped_string_size(text);
    // Escaping can lengthen a row, a quote for example taking two bytes, so text that fitted raw
    // may still go over.
    if (used > max_rows_bytes) return fail(over_budget());
    // The row is copied out because the next one overwrites the scratch buffer.
    lines.emplace_back(text);
  }
  return {};
}

Error snapshot_too_large() { return too_large_to_send("snapshot answer", std::nullopt); }

// The most bytes whose base64, quoted as a JSON string, takes at most
// `room` bytes.
std::size_t quoted_base64_capacity(std::size_t room) { return room < 2 ? 0 : base64_capacity(room - 2); }

// The copy of the record and the cursor that close both answers.
template <class Answer>
Result<Answer> with_record_and_cursor(Answer answer, const Emulator& emulator, PoisonRwLock<TerminalInfo>& info) {
  {
    // The inner block releases the read lock before the emulator is asked for its cursor.
    auto record = info.read();
    if (record.poisoned()) return fail("terminal info lock poisoned");
    answer.terminal = *record;
  }
  ASSIGN_OR_RETURN(CursorPosition cursor, emulator.cursor());
  answer.cursor_x = cursor.x;
  answer.cursor_y = cursor.y;
  return answer;
}

}  // namespace

Result<ScreenSnapshot> take_screen_snapshot(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info) {
  ScreenSnapshot snapshot;
  ASSIGN_OR_RETURN(std::optional<std::string> text, format_screen(emulator, ScreenEmit::Plain, max_frame_payload));
  if (!text) return fail(snapshot_too_large());
  const std::size_t escaped = json::escaped_string_size(*text);
  if (escaped > max_frame_payload) return fail(snapshot_too_large());
  snapshot.text = std::move(*text);
  ASSIGN_OR_RETURN(std::optional<std::string> checkpoint,
                   format_screen(emulator, ScreenEmit::Vt, quoted_base64_capacity(max_frame_payload - escaped)));
  if (!checkpoint) return fail(snapshot_too_large());
  snapshot.checkpoint = std::move(*checkpoint);
  return with_record_and_cursor(std::move(snapshot), emulator, info);
}

Result<ScreenRows> read_screen_rows(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info,
                                    std::optional<std::uint16_t> rows) {
  ASSIGN_OR_RETURN(std::uint16_t screen_rows, emulator.screen_rows());
  const std::uint16_t count = rows.value_or(screen_rows);
  if (count == 0) return fail("row count must be positive");
  ASSIGN_OR_RETURN(std::uint64_t total, emulator.total_rows());
  // Asking for more rows than exist returns them all, and total - n cannot go below zero. With 100
  // rows in total, a count of 24 reads rows 76 to 99.
  const std::uint64_t n = std::min<std::uint64_t>(count, total);
  // This keeps the starting charge within the budget: 41942 rows cost 1048552 bytes and leave 24
  // for text, while one more row would cost 1048577. It also bounds the reserve below.
  if (n > max_read_rows) return fail(over_budget());

  ScreenRows answer;
  answer.lines.reserve(n);
  RETURN_IF_ERROR(read_lines(emulator, total - n, total, row_json_overhead * n + row_json_base, answer.lines));
  return with_record_and_cursor(std::move(answer), emulator, info);
}

}  // namespace brindlex
