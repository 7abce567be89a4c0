#include "client/commands.h"

namespace brindlex {

Result<void> print_status(const std::string&) { return fail("status is not available in this build"); }

Result<void> print_terminal_list(const ServiceHandle&) { return fail("list is not available in this build"); }

Result<void> watch_terminal(const std::string&, std::uint64_t) {
  return fail("watch is not available in this build");
}

Result<void> stop_service(const std::string&) { return fail("stop is not available in this build"); }

}  // namespace brindlex
