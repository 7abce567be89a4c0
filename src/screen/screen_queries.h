// The two screen queries: a snapshot of the visible screen (plain text, the
// VT checkpoint that redraws it, the cursor) within what its answer's frame
// can carry, and a read of the last rows with their scrollback, one
// plain-text line per row within a budget on the answer's JSON size. Each
// answer (protocol/query_answers.h) carries a copy of the terminal's record.
//
// Run on the terminal's actor, which alone touches the Emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "protocol/query_answers.h"
#include "protocol/terminal_info.h"

namespace brindlex {

// Budget of one row read, in bytes of the answer's estimated JSON size.
inline constexpr std::size_t max_rows_bytes = 1048576;
// Counted for every returned row, plus row_json_base once.
inline constexpr std::size_t row_json_overhead = 25;
inline constexpr std::size_t row_json_base = 2;
// The most rows whose allowance alone fits the budget.
inline constexpr std::size_t max_read_rows = (max_rows_bytes - row_json_base) / row_json_overhead;
static_assert(max_read_rows == 41942);

// The body of the actor's Snapshot handler. The text, JSON-escaped, and the
// checkpoint, in base64, must fit a frame together; the formatting stops
// at what is left for each, so a screen too large costs about a frame.
// Fails with "failed to send the snapshot answer of more than 8388608
// bytes: frame exceeds 8388608 byte limit" when they do not fit (the rest
// of the answer is the connection's to check), the formatter's errors,
// "terminal info lock poisoned", or a failed cursor read.
Result<ScreenSnapshot> take_screen_snapshot(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info);

// The body of the actor's ReadRows handler: the last `rows` rows (the
// screen's row count when absent), oldest first. Fails with "row count must
// be positive", "rows exceed 1048576 byte limit", "rows exceed 1048576 byte
// limit or formatting failed" over the library's failure, "terminal row
// index exceeds u32", a UTF-8 error, "terminal info lock poisoned", or a
// failed library read; nothing partial is returned.
Result<ScreenRows> read_screen_rows(const Emulator& emulator, PoisonRwLock<TerminalInfo>& info,
                                    std::optional<std::uint16_t> rows);

}  // namespace brindlex
