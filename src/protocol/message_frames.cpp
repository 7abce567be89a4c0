#include "protocol/message_frames.h"

#include <string>

namespace brindlex {

namespace {

// Most messages fit in the first allocation.
constexpr std::size_t initial_message_buffer = 128;

template <class Message, class Serialize>
Result<void> write_message_frame(int fd, const Message& message, Serialize serialize) {
  std::string text;
  text.reserve(initial_message_buffer);
  if (auto written = serialize(message, text); !written) return written;
  return write_json_frame(fd, text);
}

template <class T>
Result<T> protocol_json(Result<T> read) {
  if (!read) return fail(std::move(read.error()).context("invalid protocol JSON"));
  return read;
}

}  // namespace

Result<void> write_request_frame(int fd, const Envelope& envelope) {
  return write_message_frame(fd, envelope, serialize_envelope);
}

Result<void> write_response_frame(int fd, const Response& response) {
  return write_message_frame(fd, response, serialize_response);
}

Result<Envelope> read_request_envelope(int fd) {
  auto payload = read_frame(fd);
  if (!payload) return fail(std::move(payload.error()));
  return protocol_json(deserialize_envelope(*payload));
}

Result<Response> read_response(int fd) {
  auto payload = read_frame(fd);
  if (!payload) return fail(std::move(payload.error()));
  return protocol_json(deserialize_response(*payload));
}

Result<StreamMessage> parse_stream_message(std::string_view payload) {
  if (is_output_payload(payload)) {
    auto frame = parse_output_frame(payload);
    if (!frame) return fail(std::move(frame.error()));
    return StreamMessage(std::move(*frame));
  }
  auto response = protocol_json(deserialize_response(payload));
  if (!response) return fail(std::move(response.error()));
  return StreamMessage(std::move(*response));
}

Result<StreamMessage> read_stream_message(int fd) {
  auto payload = read_subscription_payload(fd);
  if (!payload) return fail(std::move(payload.error()));
  if (auto* output = std::get_if<OutputFrame>(&*payload)) return StreamMessage(std::move(*output));
  return parse_stream_message(std::get<std::string>(*payload));
}

}  // namespace brindlex
