// Facts about processes that the daemon and the client both need: whether
// a process id is alive, and where this process's own executable is.
// Each call asks the system anew; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace brindlex {

// Whether a process `pid` exists: signal 0 succeeds or is refused for lack
// of permission. A pid above the largest signed 32-bit value never does; 0
// (this process's group) always does.
bool pid_alive(std::uint32_t pid);

// The path of the running executable (the target of /proc/self/exe), its
// bytes as the system gives them; a failure is the system error.
Result<std::string> own_executable_path();

}  // namespace brindlex
