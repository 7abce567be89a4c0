// The interactive mode of `play`: one command per line on standard input
// drives the terminals of the daemon the handle owns, each request on a
// connection of its own while the owner connection stays open and idle.
// The playground keeps the active terminal, which commands without an ID
// act on. Every error ends it; only an unknown command word is reported and
// survives. Single-threaded and blocking; output on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "client/client.h"
#include "protocol/request.h"

namespace brindlex {

inline constexpr std::uint16_t playground_cols = 100;
inline constexpr std::uint16_t playground_rows = 30;
// Pauses that let a terminal's child answer before its screen is shown.
inline constexpr std::chrono::milliseconds run_settle{80};
inline constexpr std::chrono::milliseconds demo_settle{200};
inline constexpr std::uint64_t default_wait_ms = 250;

// Runs until `quit`, `exit`, the end of input or the first error. The
// handle, and with it the daemon, is released before it returns, which
// waits until the daemon has exited.
Result<void> run_playground(ServiceHandle handle);

// The terminal of `new` without words: the user's SHELL (else /bin/sh),
// titled by its last path component, in the current directory, group
// "local:{cwd}".
Result<requests::Create> default_shell_spec();

// The id in `text` (trimmed) when there is one, else the active terminal,
// else "no active terminal; use `new` or `use ID`".
Result<std::uint64_t> terminal_id_or_active(std::string_view text, std::optional<std::uint64_t> active_terminal);

}  // namespace brindlex
