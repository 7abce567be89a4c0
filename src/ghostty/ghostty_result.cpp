/*
 * Maps the known library codes to fixed messages and puts any other number in the text, so -7
 * gives "Ghostty failed with result -7".
 */
#include "ghostty/ghostty_result.h"

#include "base/strings.h"

namespace brindlex {

Result<void> ghostty_result(std::int32_t code) {
  switch (code) {
    case 0: return {};
    case -1: return fail("Ghostty allocation failed");
    case -2: return fail("Ghostty rejected an invalid value");
    case -3: return fail("Ghostty output buffer is too small");
    case -4: return fail("Ghostty value is unavailable");
    default: return fail(cat("Ghostty failed with result ", code));
  }
}

}  // namespace brindlex
