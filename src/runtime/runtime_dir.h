// Where a named daemon instance lives: the default parent of runtime
// directories and the check of an instance name. Paths are byte strings.
// Pure functions of the environment; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

// ${XDG_STATE_HOME}/brindlex/pty when that is an absolute path, else
// ~/.local/state/brindlex/pty, else ${TMPDIR:-/tmp}/brindlex/pty.
std::string default_runtime_base();

// `dir` (or the default base) joined with `name`. A name that is empty, "."
// or "..", or holds anything but ASCII letters, digits, '.', '_' and '-',
// fails with "invalid runtime name {name}; use letters, digits, '.', '_',
// or '-'" before anything touches the disk.
Result<std::string> resolve_runtime_dir(const std::optional<std::string>& dir, std::string_view name);

}  // namespace brindlex
