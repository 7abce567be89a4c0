// Reading `service.json`, the registration a running daemon publishes in
// its runtime directory. Takes no lock: the daemon replaces the file
// atomically, so a reader sees a whole file or none. Any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "protocol/registration.h"

namespace brindlex {

// Fails "brindlex-pty registration is unavailable" (cause: the system
// error) when the file cannot be read, and "invalid brindlex-pty
// registration" (cause: the reader's fault) when its text is no
// Registration.
Result<Registration> read_registration(const std::string& runtime_dir);

}  // namespace brindlex
