/*
 * Hashes the bytes in one EVP_Digest call and accepts the result only if 32 bytes were written.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace brindlex {

Result<Sha256Digest> sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return fail("failed to compute SHA-256");
  }
  return digest;
}

}  // namespace brindlex
