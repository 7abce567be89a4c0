#include "daemon/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include "base/base64.h"
#include "base/token_compare.h"
#include "ownership/owner_connection.h"
#include "protocol/message_frames.h"

namespace brindlex {

// A small first form: the requests the daemon's main loop and its start
// and stop need (ping, own, create, subscribe, shutdown); every other
// request is refused.

namespace {

Response error_response(const Error& error) { return responses::Error{error.to_string()}; }

Result<void> serve_subscription(int fd, TerminalRegistry& registry, const requests::Subscribe& subscribe) {
  Result<Attachment> attachment = registry.subscribe_terminal(subscribe.id, subscribe.offset,
                                                              subscribe.attachment_id, subscribe.role,
                                                              subscribe.takeover);
  if (!attachment) return fail(std::move(attachment.error()));
  const ReplayChunk& replay = attachment->replay();
  Result<void> written = write_response_frame(
      fd, responses::Attached{attachment->terminal(), attachment->role(), attachment->generation(),
                              replay.requested_offset, replay.available_offset, replay.end_offset,
                              replay.truncated, base64_encode(replay.data)});
  if (!written) return written;
  // Held until the client hangs up or the daemon shuts the socket down.
  char byte = 0;
  while (::recv(fd, &byte, 1, 0) < 0 && errno == EINTR) {
  }
  return {};
}

Response create(TerminalRegistry& registry, const requests::Create& request) {
  Result<TerminalInfo> created = registry.create_terminal(TerminalCreate{
      request.program, request.args, request.cwd, request.title, request.group_id, request.env, request.cols,
      request.rows});
  if (!created) return error_response(created.error());
  return responses::Created{std::move(*created)};
}

}  // namespace

Result<void> handle_connection(UniqueFd connection, TerminalRegistry& registry, const Registration& registration,
                               OwnershipShared& shared) {
  const int fd = connection.get();
  Result<Envelope> envelope = read_request_envelope(fd);
  if (!envelope) return fail(std::move(envelope.error()));
  if (!tokens_equal(envelope->token, registration.token)) {
    return write_response_frame(fd, responses::Error{std::string(authentication_failed_text)});
  }
  const Request& request = envelope->request;
  if (const auto* own = std::get_if<requests::Own>(&request)) return serve_own_request(fd, *own, registration, shared);
  if (const auto* subscribe = std::get_if<requests::Subscribe>(&request)) {
    return serve_subscription(fd, registry, *subscribe);
  }
  if (std::holds_alternative<requests::Shutdown>(request)) {
    Result<void> written = write_response_frame(fd, responses::Ok{});
    request_stop(shared);
    return written;
  }
  Response response = responses::Error{"request is not served"};
  if (std::holds_alternative<requests::Ping>(request)) {
    response = responses::Pong{registration.instance_id, registration.pid, registration.protocol,
                               registration.features};
  } else if (const auto* create_request = std::get_if<requests::Create>(&request)) {
    response = create(registry, *create_request);
  }
  return write_response_frame(fd, response);
}

}  // namespace brindlex
