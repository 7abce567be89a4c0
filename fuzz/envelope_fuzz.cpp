// Feeds arbitrary payloads to the daemon's envelope reader. Whatever it
// accepts must write back to a text that reads as the same envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/request.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<Envelope> envelope = deserialize_envelope(payload);
  if (!envelope) {
    (void)envelope.error().to_string();
    return 0;
  }
  (void)debug_request(envelope->request);
  std::string text;
  if (!serialize_envelope(*envelope, text)) __builtin_trap();
  Result<Envelope> again = deserialize_envelope(text);
  if (!again || !(*again == *envelope)) __builtin_trap();
  return 0;
}
