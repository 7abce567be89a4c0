// spawn_terminal: builds one terminal, its child on a new pseudo-terminal
// and its four threads, and returns the handle the registry keeps.
//
// Called by the registry's create on the creating thread, with no registry
// lock held; it waits for the actor's readiness without a time limit. A
// failure after the child has started leaves nothing behind: the started
// threads are ended and joined and the child is hung up and reaped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "protocol/request.h"
#include "protocol/terminal_info.h"
#include "pty/child.h"
#include "pty/command.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

// What a client asks for when it creates a terminal: the protocol's create
// request itself, taken as it came. The program is used exactly as given,
// surrounding spaces included; the child starts in `cwd` when that names a
// directory; `env` goes over the daemon's own environment.
using TerminalCreate = requests::Create;

// The names of a terminal's threads, with its id in decimal.
std::string actor_thread_name(std::uint64_t id);
std::string writer_thread_name(std::uint64_t id);
std::string reader_thread_name(std::uint64_t id);
std::string waiter_thread_name(std::uint64_t id);

// The child's command: program, args and cwd as requested, then the
// request's environment, then TERM and COLORTERM over everything.
CommandSpec terminal_command_spec(const TerminalCreate& request);

// The record of a terminal that has just started.
TerminalInfo initial_terminal_info(std::uint64_t id, const TerminalCreate& request, std::uint32_t pid);

// The child goes into `roster` (when given) as soon as it has started, so
// that it can be killed from there also while this start is under way.
Result<std::shared_ptr<TerminalHandle>> spawn_terminal(std::uint64_t id, std::uint64_t sequence,
                                                       const TerminalCreate& request,
                                                       std::uint64_t terminal_output_budget,
                                                       ChildRoster* roster = nullptr);

}  // namespace brindlex
