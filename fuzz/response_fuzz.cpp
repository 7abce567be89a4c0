// Feeds arbitrary payloads to the client's response reader. Whatever it
// accepts must write back to a text that reads as the same response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/response.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<Response> response = deserialize_response(payload);
  if (!response) {
    (void)response.error().to_string();
    return 0;
  }
  (void)debug_response(*response);
  std::string text;
  if (!serialize_response(*response, text)) __builtin_trap();
  Result<Response> again = deserialize_response(text);
  if (!again || !(*again == *response)) __builtin_trap();
  return 0;
}
