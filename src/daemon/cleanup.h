// What a daemon removes at its end, and the watchdog that makes sure it
// ends. The runtime files go only while they are still this daemon's:
// "service.json" while it names this instance, the socket while it is the
// very file the daemon bound (same device and inode), then "service.lock"
// and the runtime directory when it is empty. A file put in their place by
// another daemon is left alone.
//
// The main thread calls remove_runtime_files in its shutdown; the watchdog
// runs on a thread of its own during that shutdown and, should it take too
// long, kills every terminal child, removes the same files, says so and
// ends the process. Each holds its own CleanupGuard; the functions share
// nothing else. The watchdog acts because some thread is stuck, so on its
// way out it waits for nothing any other thread may hold, and gives its
// line at most forced_exit_line_limit: standard error may be a file on the
// very file system that holds the shutdown up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "protocol/registration.h"
#include "pty/child.h"

namespace brindlex {

inline constexpr std::chrono::seconds cleanup_timeout{5};

// The socket file as the daemon bound it, told apart from one somebody put
// at its path later.
struct SocketIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// lstat of `path`, or its error.
Result<SocketIdentity> stat_socket_identity(const std::string& path);

// All that the removal needs; the watchdog gets a copy.
struct CleanupGuard {
  std::string runtime_dir;    // as the daemon was given it, not canonicalised
  Registration registration;  // this daemon's
  SocketIdentity socket;
};

// Removes the runtime files that are still this daemon's, each step after
// the previous one whatever its outcome. Fails only when "service.json"
// names this instance and cannot be removed; a file that cannot be read or
// names another instance is left, and the other removals never fail.
Result<void> remove_runtime_files(const CleanupGuard& guard);

// How long the watchdog's line may take before the forced exit goes on
// without it.
inline constexpr std::chrono::milliseconds forced_exit_line_limit{200};

// Calls `write` with `line` on a thread of its own and returns once it has
// returned or `limit` has passed, whichever comes first; a write still
// going on is left to its thread. For a line that must not hold up what
// follows: even a write that waits for no reader waits on a regular file
// on a stalled network or FUSE mount, or while another thread is in the
// middle of a write to the same file. When no thread can be started, the
// line is dropped.
void write_line_within(std::string line, std::function<void(std::string_view)> write, std::chrono::milliseconds limit);

// The message that the shutdown has finished.
struct CleanupDone {};

// Body of the watchdog thread: returns when `done` delivers within
// cleanup_timeout of the thread's start. When the time runs out, or the
// channel closes without a message (the shutdown itself failed), sends
// SIGKILL to every child in `children` not yet reaped and to any enlisted
// later (the stops that were to end them may never get there, and nobody
// would be left to), removes the runtime files, prints "brindlex-pty
// cleanup timed out; forcing exit" with print_error_line through
// write_line_within (dropped when standard error cannot take it now, left
// behind when the write takes longer than forced_exit_line_limit) and ends
// the process with status 1.
void cleanup_watchdog_main(const Receiver<CleanupDone>& done, const CleanupGuard& guard, ChildRoster& children);

}  // namespace brindlex
