// Output of the command line on its standard streams. Everything goes
// straight to the descriptor, unbuffered, so a text is flushed when the call
// returns and a closed pipe shows as an error value (SIGPIPE is ignored).
// Single-threaded front end; the functions keep no state.
#pragma once

#include <unistd.h>

#include <string_view>

#include "base/error.h"
#include "base/file_system.h"

namespace brindlex {

inline Result<void> write_stdout(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }
inline Result<void> write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

}  // namespace brindlex
