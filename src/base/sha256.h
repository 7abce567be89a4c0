// SHA-256 through OpenSSL's libcrypto. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brindlex {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fails only when libcrypto cannot set up a digest (out of memory):
// "failed to compute SHA-256".
Result<Sha256Digest> sha256(std::string_view bytes);

}  // namespace brindlex
