// The interactive mode of `play`: one command per line on standard input
// drives the terminals of the daemon the handle owns. Single-threaded.
#pragma once

#include "base/error.h"
#include "client/client.h"

namespace brindlex {

// Runs until `quit`, `exit`, the end of input or the first error. The
// handle, and with it the daemon, is released before it returns.
Result<void> run_playground(ServiceHandle handle);

}  // namespace brindlex
