#include "client/playground.h"

namespace brindlex {

Result<void> run_playground(ServiceHandle) { return fail("playground is not available in this build"); }

}  // namespace brindlex
