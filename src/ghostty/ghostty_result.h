// ghostty_result: the library's result codes as error values. Every failing
// library call goes through it, so the texts users see are the same
// wherever the emulator fails. Pure; any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace brindlex {

// 0 is success; every other code is an error "Ghostty ...".
Result<void> ghostty_result(std::int32_t code);

}  // namespace brindlex
