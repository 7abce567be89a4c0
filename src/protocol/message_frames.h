// Messages on a connected Unix stream socket, each as one frame: the
// client's Envelope, the daemon's Response, and what a client reads from a
// subscription (an output frame or an event Response).
//
// Built on frame.h: no state between calls, the descriptor stays the
// caller's, one reader and one writer at a time per connection. A message
// is written in full into memory before its first byte is sent, so a
// message that cannot be written leaves the connection clean. Faults of a
// payload's JSON come under "invalid protocol JSON"; faults of the frame
// itself come unchanged.
#pragma once

#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/frame.h"
#include "protocol/request.h"
#include "protocol/response.h"

namespace brindlex {

Result<void> write_request_frame(int fd, const Envelope& envelope);
Result<void> write_response_frame(int fd, const Response& response);

Result<Envelope> read_request_envelope(int fd);
Result<Response> read_response(int fd);

using StreamMessage = std::variant<OutputFrame, Response>;

// One payload of a subscription: an output frame when it begins with the
// byte 0x00 ("invalid output frame" when its header is cut short), else a
// Response.
Result<StreamMessage> parse_stream_message(std::string_view payload);
// The next frame's payload read as parse_stream_message reads it, its
// faults included; an output frame's data is received in place.
Result<StreamMessage> read_stream_message(int fd);

}  // namespace brindlex
