/*
 * Joins the JSON forms of the messages to the frame codec. Writers serialize into a local string
 * and send it only once that has succeeded. Readers take one whole payload off the descriptor and
 * then parse it, so a JSON fault shows up after its frame has been consumed, while a frame fault
 * returns before any parsing.
 */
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
  RETURN_IF_ERROR(serialize(message, text));
  return write_json_frame(fd, text);
}

// Frame faults leave the callers earlier through ASSIGN_OR_RETURN, so the added context marks
// parse faults alone.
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
  ASSIGN_OR_RETURN(std::string payload, read_frame(fd));
  return protocol_json(deserialize_envelope(payload));
}

Result<Response> read_response(int fd) {
  ASSIGN_OR_RETURN(std::string payload, read_frame(fd));
  return protocol_json(deserialize_response(payload));
}

Result<StreamMessage> parse_stream_message(std::string_view payload) {
  // The first byte decides, since JSON text cannot begin with 0x00. An empty payload counts as
  // JSON and fails there.
  if (is_output_payload(payload)) {
    ASSIGN_OR_RETURN(OutputFrame frame, parse_output_frame(payload));
    return StreamMessage(std::move(frame));
  }
  ASSIGN_OR_RETURN(Response response, protocol_json(deserialize_response(payload)));
  return StreamMessage(std::move(response));
}

Result<StreamMessage> read_stream_message(int fd) {
  ASSIGN_OR_RETURN(SubscriptionPayload payload, read_subscription_payload(fd));
  if (auto* output = std::get_if<OutputFrame>(&payload)) return StreamMessage(std::move(*output));
  return parse_stream_message(std::get<std::string>(payload));
}

}  // namespace brindlex
