// Comparison of secrets (the daemon's token, handoff tickets) in time that
// does not depend on where two texts of equal length differ, so a client
// cannot find a token byte by byte by timing refusals. Pure; any thread.
#pragma once

#include <string_view>

namespace brindlex {

// Equal length and equal bytes. The lengths are not secret (every token is
// 32 digits), so texts of different lengths are refused at once.
bool tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace brindlex
