// The daemon's main program for one runtime directory. run_daemon claims
// the directory (its "service.lock"), binds the private Unix socket,
// publishes "service.json", starts the sweep of stale siblings and waits 5 s
// for an owner; then the main loop polls the wake socket and the listener,
// applies the ownership deadlines, accepts connections and gives each a
// connection thread of its own, until the owner leaves, a shutdown is asked
// for or the loop fails. The ordered shutdown that follows stops every
// terminal, ends every connection and removes the runtime files, under a 5 s
// watchdog.
//
// run_daemon runs on the process's main thread, which alone touches the
// listener and the list of connections; connection threads share the
// registry and the ownership state with it and wake it after every change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "ownership/ownership.h"

namespace brindlex {

inline constexpr std::chrono::seconds safety_net_interval{2};
inline constexpr int accepts_per_pass = 64;
inline constexpr std::chrono::milliseconds accept_pause{100};
// How often start-up claims the runtime directory anew when its
// "service.lock" or the directory itself went away meanwhile, before it
// gives up.
inline constexpr int service_lock_attempts = 5;

// The whole life of the daemon of `runtime_dir` (as given, not
// canonicalised): success, the failure of a start-up step, the error that
// ended the main loop, or the failure to remove "service.json" at the end.
Result<void> run_daemon(const std::string& runtime_dir);

// The points between the steps of claim_runtime_dir, where a test may
// act: the directory made, its mode set, its lock file opened.
enum class ClaimStep { DirectoryMade, ModeSet, LockFileOpened };
using ClaimHook = std::function<void(ClaimStep)>;

// The runtime directory, private, and its "service.lock", opened (never
// written) and locked for the daemon's whole life: the lock marks a live
// daemon, for a second start and for the sweep alike. A stopping daemon
// or a sweep may take the lock file or the whole directory away meanwhile:
// a lock file that lost its name before it was locked, and a mode change
// or open that finds the directory gone (ENOENT, ENOTDIR), make all of it
// be done again, service_lock_attempts times in all, and then "brindlex-pty
// service lock kept being replaced: {path}"; any other failure is the
// result. `after_step`, when given, is called after each step; the daemon
// passes none.
Result<UniqueFd> claim_runtime_dir(const std::string& runtime_dir, const ClaimHook& after_step = {});

// The exclusive lock on "service.lock", taken without waiting on `file`,
// which was opened at `path`: the file, locked, while `path` still names
// it. A stopping daemon unlinks its lock file before it lets go of it, so
// a lock on a file opened just before the unlink guards nothing: whoever
// opens the path next makes and locks another file. None then, and the
// path is to be opened anew. A failure to lock is "another brindlex-pty
// process already owns the service lock", the system's error its cause.
Result<std::optional<UniqueFd>> lock_opened_service_file(UniqueFd file, const std::string& path);

// A listening socket bound at `path` (close-on-exec, non-blocking, the
// system's largest backlog). The path's faults come with the texts of
// unix_socket.h; the socket is closed on every failure.
Result<UniqueFd> bind_listener(const std::string& path);

// How long one poll of the main loop waits, in whole milliseconds (a part
// of one counts as one): 2 s at most, no later than the ownership
// `deadline` (0 when it has passed) and, during an accept pause, no later
// than its end.
int poll_timeout_millis(MonotonicClock::time_point now, std::optional<MonotonicClock::time_point> deadline,
                        std::optional<MonotonicClock::time_point> pause_end);

}  // namespace brindlex
