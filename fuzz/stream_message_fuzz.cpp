// Feeds arbitrary payloads to the reader of a subscription's messages: an
// output frame must keep every byte after its header, and a response must
// write back to a text that reads as the same response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/message_frames.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<StreamMessage> message = parse_stream_message(payload);
  if (!message) {
    (void)message.error().to_string();
    return 0;
  }
  if (const auto* output = std::get_if<OutputFrame>(&*message)) {
    if (output->data != payload.substr(output_frame_header)) __builtin_trap();
    return 0;
  }
  const Response& response = std::get<Response>(*message);
  std::string text;
  if (!serialize_response(response, text)) __builtin_trap();
  Result<StreamMessage> again = parse_stream_message(text);
  if (!again || !(*again == *message)) __builtin_trap();
  return 0;
}
