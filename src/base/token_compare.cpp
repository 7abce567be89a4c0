#include "base/token_compare.h"

#include <openssl/crypto.h>

namespace brindlex {

bool tokens_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // CRYPTO_memcmp reads every byte whatever the first difference.
  return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

}  // namespace brindlex
