// The commands that work on a daemon which already runs: `status`, `list`,
// `watch` and `stop`. Each verifies the daemon first and owns nothing.
// Single-threaded; output on standard output, watch events on standard
// error.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "client/client.h"

namespace brindlex {

Result<void> print_status(const std::string& runtime_dir);
// Also the playground's `list`, on its owning handle.
Result<void> print_terminal_list(const ServiceHandle& handle);
Result<void> watch_terminal(const std::string& runtime_dir, std::uint64_t id);
Result<void> stop_service(const std::string& runtime_dir);

}  // namespace brindlex
