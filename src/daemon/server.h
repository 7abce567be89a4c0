// The daemon's main program for one runtime directory: claims it, serves
// clients on its socket until the owner leaves or a shutdown is asked for,
// and removes its runtime files. Runs on the process's main thread.
#pragma once

#include <string>

#include "base/error.h"

namespace brindlex {

Result<void> run_daemon(const std::string& runtime_dir);

}  // namespace brindlex
