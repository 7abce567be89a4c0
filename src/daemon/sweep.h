// The sweep of stale runtime directories: the runtime directories beside
// this daemon's own that a daemon left behind when it died without its
// clean-up. A directory goes, with its daemon's socket, only when it is at
// least 600 s old, holds nothing but regular runtime files, and no live
// daemon holds its "service.lock" (or, without that file, the process named
// in its "service.json" is gone). Nothing else is ever removed, and no
// symbolic link is followed: the directory and its files are reached
// through descriptors opened without following links.
//
// Runs once at start-up on its own thread, beside the main loop, sharing
// nothing with it but standard error. A problem with one directory is
// printed as "brindlex-pty could not remove stale runtime {path}: {error}"
// and the sweep goes on with the next; nothing it meets fails the daemon.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "protocol/registration.h"

namespace brindlex {

inline constexpr std::chrono::seconds stale_runtime_age{600};

// The body of the sweep thread; `runtime_dir` as the daemon was given it.
void sweep_stale_runtime_dirs(const std::string& runtime_dir);

// "service.lock", "service.json", or a name beginning with "service." and
// ending with ".tmp" (the two may share the dot).
bool is_runtime_file_name(std::string_view name);

// The bytes as a Registration; none for anything else.
std::optional<Registration> parse_registration(std::string_view bytes);

// The exclusive lock, taken without waiting, on the "service.lock" open as
// `lock` in the candidate directory open as `dir`: the file, locked, while
// that name still leads to it. None when a live daemon holds the lock, and
// none when the file lost its name before it was locked: its daemon is
// stopping, and another may have made the file anew and locked that one;
// the directory is in use either way. Fails when the name cannot be looked
// up.
Result<std::optional<UniqueFd>> lock_candidate_file(const UniqueFd& dir, UniqueFd lock);

// Removes the socket of the dead daemon of `canonical_dir`: the one its
// registration names, else where such a daemon would have bound it under
// this process's environment. Only a socket owned by this user and bearing
// the file name that daemon would have given it is removed; nothing there,
// or anything else, is left alone without fault. Fails when the socket
// directory cannot be known or the removal fails.
Result<void> remove_stale_socket(const std::string& canonical_dir, const std::optional<Registration>& registration);

}  // namespace brindlex
