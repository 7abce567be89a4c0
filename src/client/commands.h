// The commands that work on a daemon which already runs: `status` prints
// one line about it, `list` its terminals, `watch` streams one terminal's
// output until the terminal exits, `stop` asks it to shut down and waits
// until it has gone. Each verifies the daemon first and owns nothing.
// Single-threaded and blocking; results on standard output, the two watch
// event lines on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "client/client.h"
#include "protocol/terminal_info.h"

namespace brindlex {

inline constexpr std::chrono::seconds stop_timeout{5};
inline constexpr std::chrono::milliseconds stop_poll{25};

// "brindlex-pty running: pid={pid} instance={instance_id} terminals={count}".
Result<void> print_status(const std::string& runtime_dir);

// One line per terminal in the daemon's order, or "no terminals; try
// `new`". Also the playground's `list`, on its owning handle.
Result<void> print_terminal_list(const ServiceHandle& handle);

// "Some(4321)" or "None": a process id or exit code as users see it.
std::string debug_optional_number(const std::optional<std::uint32_t>& number);

// "{id}  pid={pid}  {cols}x{rows}  {lifecycle}  raw={head}..{tail}  {title}",
// the pid and lifecycle in their debug forms, the title with its controls
// escaped (the child sets it, and the line goes to a person's terminal); no
// line feed.
std::string terminal_list_line(const TerminalInfo& info);

// Observes terminal `id` from offset 0: the kept output, then the live
// output, to standard output byte for byte, until the terminal's exit
// (success) or the end of the stream (its error). Never takes control.
Result<void> watch_terminal(const std::string& runtime_dir, std::uint64_t id);

// "watch-{pid}-{random}", the random value as 16 lowercase hexadecimal
// digits.
std::string watch_attachment_id(pid_t pid, std::uint64_t random);

// Asks for a shutdown, then checks every 25 ms for at most 5 s until the
// daemon has gone: it no longer answers, and its registration is gone (or
// names another daemon) or its process is. Waiting for the registration to
// go means the daemon has finished stopping its terminals, which is what
// the line printed on success says.
Result<void> stop_service(const std::string& runtime_dir);

}  // namespace brindlex
