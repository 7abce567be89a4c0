// Where a named daemon lives: its runtime directory (DIR/NAME, holding
// "service.lock" and "service.json"), the private per-user socket
// directory, and the socket file named from the canonical runtime
// directory. Nothing here creates a directory; the daemon does that at
// start-up. The command line resolves the runtime directory, the daemon and
// the sweep derive socket paths; the client takes its socket path from
// "service.json" instead. Reads the environment; any thread, though the
// environment must not change meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

inline constexpr std::string_view lock_file_name = "service.lock";
inline constexpr std::string_view registration_file_name = "service.json";

// The default parent of runtime directories: {state}/brindlex/pty, {state}
// being XDG_STATE_HOME when it is an absolute path, else ~/.local/state
// (HOME when set, else the password database's home), else TMPDIR as it is,
// else /tmp.
std::string default_runtime_base();

// `dir`/`name`, or the default base joined with `name`; `dir` is used as
// given. A name that is empty, "." or "..", or holds anything but ASCII
// letters, digits, '.', '_' and '-' fails with "invalid runtime name
// {name}; use letters, digits, '.', '_', or '-'" ({name} in debug form).
Result<std::string> resolve_runtime_dir(const std::optional<std::string>& dir, std::string_view name);

// {BRINDLEX_PTY_SOCKET_DIR or /tmp}/brindlex-pty-{euid}. A set value must be
// absolute ("BRINDLEX_PTY_SOCKET_DIR must be an absolute path") and have no
// ".." component ("BRINDLEX_PTY_SOCKET_DIR must not contain '..'").
Result<std::string> socket_dir();

// The file name a daemon of `canonical_runtime_dir` binds: the first 16
// bytes of the SHA-256 of the path's bytes as 32 lowercase hexadecimal
// digits, then ".sock".
Result<std::string> socket_file_name_for(std::string_view canonical_runtime_dir);

// `socket_dir` joined with socket_file_name_for(canonical_runtime_dir).
Result<std::string> socket_path_for(std::string_view socket_dir, std::string_view canonical_runtime_dir);

}  // namespace brindlex
