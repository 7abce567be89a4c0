#include "daemon/server.h"

namespace brindlex {

Result<void> run_daemon(const std::string&) { return fail("daemon is not available in this build"); }

}  // namespace brindlex
