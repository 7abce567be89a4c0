#include "daemon/connection.h"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/token_compare.h"
#include "ownership/owner_connection.h"
#include "protocol/frame.h"
#include "protocol/message_frames.h"
#include "protocol/response.h"

namespace brindlex {

namespace {

// --- Responses too large for a frame

// What became of a response meant for the client.
enum class Delivery { Sent, Refused };

Result<void> write_refusal(int fd, const Error& reason) {
  return write_response_frame(fd, responses::Error{reason.to_string()});
}

// `response` in one frame when it fits one. One too long is refused before
// a byte of it is sent, so the connection is still clean for the reason
// instead: the client shows why rather than a connection closed without a
// word. `what` says what the response is to the client: "answer", "event".
Result<Delivery> write_or_refuse(int fd, const Response& response, std::string_view what) {
  std::string text;
  RETURN_IF_ERROR(serialize_response(response, text));
  if (text.size() <= max_frame_payload) {
    RETURN_IF_ERROR(write_json_frame(fd, text));
    return Delivery::Sent;
  }
  RETURN_IF_ERROR(write_refusal(fd, too_large_to_send(cat(response_type(response), " ", what), text.size())));
  return Delivery::Refused;
}

// --- One-shot requests

Result<std::string> decode_input(std::string_view text) {
  ASSIGN_OR_RETURN(std::string bytes, base64_decode(text), "invalid input base64");
  return bytes;
}

Result<Response> answered_ok(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return Response(responses::Ok{});
}

// One overload per request kind; a failure becomes the error answer in
// dispatch_request.
class OneShotRequest {
 public:
  OneShotRequest(TerminalRegistry& registry, const Registration& registration)
      : registry_(registry), registration_(registration) {}

  Result<Response> operator()(const requests::Ping&) const {
    return Response(
        responses::Pong{registration_.instance_id, registration_.pid, registration_.protocol, registration_.features});
  }
  // Refused whatever the daemon's state, since a one-shot connection is not the owner's.
  Result<Response> operator()(const requests::PrepareHandoff&) const {
    return fail(std::string(handoff_needs_owner_text));
  }
  Result<Response> operator()(const requests::Create& create) const {
    ASSIGN_OR_RETURN(TerminalInfo created, registry_.create_terminal(create));
    return Response(responses::Created{std::move(created)});
  }
  Result<Response> operator()(const requests::List&) const {
    ASSIGN_OR_RETURN(std::vector<TerminalInfo> terminals, registry_.list_terminals());
    return Response(responses::Terminals{std::move(terminals)});
  }
  Result<Response> operator()(const requests::Write& write) const {
    // Decoding comes before the registry call, so malformed base64 is answered with an error and
    // the terminal receives nothing.
    ASSIGN_OR_RETURN(std::string data, decode_input(write.data_base64));
    return answered_ok(registry_.write_terminal(write.id, write.attachment_id, std::move(data)));
  }
  Result<Response> operator()(const requests::Resize& resize) const {
    return answered_ok(registry_.resize_terminal(resize.id, resize.attachment_id, resize.cols, resize.rows));
  }
  Result<Response> operator()(const requests::Control& control) const {
    return answered_ok(registry_.control_terminal(control.id, control.attachment_id, control.cols, control.rows));
  }
  Result<Response> operator()(const requests::Input& input) const {
    ASSIGN_OR_RETURN(std::string data, decode_input(input.data_base64));
    return answered_ok(
        registry_.input_terminal(input.id, input.attachment_id, input.cols, input.rows, std::move(data)));
  }
  Result<Response> operator()(const requests::Snapshot& snapshot) const {
    ASSIGN_OR_RETURN(ScreenSnapshot taken, registry_.snapshot_terminal(snapshot.id));
    // The moves take only the terminal and the text; the checkpoint is still intact when it is
    // encoded.
    return Response(responses::Snapshot{std::move(taken.terminal), std::move(taken.text),
                                        base64_encode(taken.checkpoint), taken.cursor_x, taken.cursor_y});
  }
  Result<Response> operator()(const requests::ReadRows& read_rows) const {
    ASSIGN_OR_RETURN(ScreenRows rows, registry_.read_terminal_rows(read_rows.id, read_rows.rows));
    return Response(responses::Rows{std::move(rows.terminal), std::move(rows.lines), rows.cursor_x, rows.cursor_y});
  }
  Result<Response> operator()(const requests::Rename& rename) const {
    return answered_ok(registry_.rename_terminal(rename.id, rename.title));
  }
  Result<Response> operator()(const requests::Replay& replay) const {
    ASSIGN_OR_RETURN(ReplayChunk chunk, registry_.replay_terminal(replay.id, replay.offset));
    return Response(responses::Replay{chunk.requested_offset, chunk.available_offset, chunk.end_offset, chunk.truncated,
                                      base64_encode(chunk.data)});
  }
  Result<Response> operator()(const requests::Terminate& terminate) const {
    return answered_ok(registry_.terminate_terminal(terminate.id));
  }
  // Only produces the answer. handle_connection asks for the stop after writing it, so the client
  // can be answered before the daemon begins to end.
  Result<Response> operator()(const requests::Shutdown&) const { return Response(responses::Ok{}); }

  // These two shape their connection; handle_connection never passes them.
  Result<Response> operator()(const requests::Own&) const { return not_one_shot("own"); }
  Result<Response> operator()(const requests::Subscribe&) const { return not_one_shot("subscribe"); }

 private:
  static Result<Response> not_one_shot(std::string_view op) {
    return fail(cat("request ", op, " needs a connection of its own"));
  }

  // Both are references, so the visitor must not outlive the call that made it; dispatch_request
  // uses it as a temporary.
  TerminalRegistry& registry_;
  const Registration& registration_;
};

// --- Subscriptions

Response attached_response(const Attachment& attachment) {
  // The replay travels in the first answer, ahead of any live event, and its offsets tell the
  // client which stretch of output it covers.
  const ReplayChunk& replay = attachment.replay();
  return responses::Attached{attachment.terminal(),   attachment.role(),         attachment.generation(),
                             replay.requested_offset, replay.available_offset,   replay.end_offset,
                             replay.truncated,        base64_encode(replay.data)};
}

// Each event but output as its response; a Resized event that carries no
// checkpoint fails with the reason.
Result<Response> event_response(events::Resized resized) {
  if (!resized.checkpoint) return fail(std::move(resized.checkpoint).error());
  return Response(
      responses::Resized{resized.cols, resized.rows, resized.generation, base64_encode(*resized.checkpoint)});
}
Response event_response(events::Exited exited) { return responses::Exited{exited.exit_code, exited.final_offset}; }
Response event_response(events::ControllerChanged changed) {
  return responses::ControllerChanged{std::move(changed.attachment_id), changed.generation};
}
Response event_response(events::TitleChanged changed) { return responses::TitleChanged{std::move(changed.title)}; }
Response event_response(events::ForegroundProcessChanged changed) {
  return responses::ForegroundProcessChanged{std::move(changed.process)};
}

// Output travels as an output frame straight from the event's bytes; every
// other event as its response, or, when it cannot be sent, as the reason
// in its place, after which the stream ends.
Result<Delivery> write_event(int connection, TerminalEvent event) {
  return std::visit(
      [connection](auto&& happened) -> Result<Delivery> {
        if constexpr (std::is_same_v<std::decay_t<decltype(happened)>, events::Output>) {
          RETURN_IF_ERROR(write_output_frame(connection, happened.start_offset, happened.end_offset, happened.data));
          return Delivery::Sent;
        } else {
          Result<Response> response = event_response(std::move(happened));
          if (response) return write_or_refuse(connection, *response, "event");
          RETURN_IF_ERROR(write_refusal(connection, response.error()));
          return Delivery::Refused;
        }
      },
      std::move(event));
}

// The stream itself: events until a hang-up, the closed queue, the exit, an
// event refused for its size, a failed write or `stopping`, which is
// looked at before the first wait and after each event.
Result<void> forward_events(int connection, const Receiver<TerminalEvent>& events, const Receiver<HangUp>& hangup,
                            const std::atomic<bool>& stopping) {
  if (stopping.load()) return {};
  Select select;
  const std::size_t hung_up = select.add_recv(hangup);
  select.add_recv(events);
  for (;;) {
    // The hang-up channel is ready with its message or once the watcher
    // has gone; either way the client is done.
    if (select.wait() == hung_up) return {};
    expected<TerminalEvent, RecvError> event = events.try_recv();
    if (!event) {
      if (event.error() == RecvError::Disconnected) return {};
      continue;
    }
    const bool exited = std::holds_alternative<events::Exited>(*event);
    ASSIGN_OR_RETURN(Delivery delivered, write_event(connection, std::move(*event)));
    if (delivered == Delivery::Refused || exited || stopping.load()) return {};
  }
}

Result<void> serve_subscription(const UniqueFd& connection, const requests::Subscribe& subscribe,
                                TerminalRegistry& registry, OwnershipShared& shared) {
  // Refused: no answer; the client sees its connection closed.
  ASSIGN_OR_RETURN(Attachment attachment,
                   registry.subscribe_terminal(subscribe.id, subscribe.offset, subscribe.attachment_id, subscribe.role,
                                               subscribe.takeover));
  return stream_subscription(connection, std::move(attachment), shared);
}

// A one-shot answer, or the reason it is too long for a frame.
Result<void> write_answer(int fd, const Response& answer) {
  RETURN_IF_ERROR(write_or_refuse(fd, answer, "answer"));
  return {};
}

}  // namespace

// Turns a failure into an error response, so the caller has something to write in either case.
Response dispatch_request(const Request& request, TerminalRegistry& registry, const Registration& registration) {
  Result<Response> answer = std::visit(OneShotRequest(registry, registration), request);
  if (!answer) return responses::Error{answer.error().to_string()};
  return std::move(*answer);
}

// One blocking read of a single byte. Its result does not matter: data, end of stream and an error
// all count as the client being done, so a subscriber that sends anything ends its own stream.
// Both arguments are owned here, so the duplicate is closed and the sender is gone when the
// thread's body returns.
void hangup_watcher_main(UniqueFd duplicate, Sender<HangUp> hangup) {
  char byte;
  (void)::recv(duplicate.get(), &byte, 1, 0);
  (void)hangup.try_send(HangUp{});
}

// Runs in a fixed order: the attached answer first, then the duplicates and the watcher, then the
// events. The answer must be the first frame, as the client needs the replay's offsets before live
// output. A failure at any step undoes what the earlier ones set up and returns the error.
Result<void> stream_subscription(const UniqueFd& connection, Attachment attachment, OwnershipShared& shared) {
  if (Result<void> answered = write_response_frame(connection.get(), attached_response(attachment)); !answered) {
    attachment.release();
    return answered;
  }
  // The watcher gets a descriptor of its own, so its lifetime does not depend on the caller's.
  Result<UniqueFd> watched = connection.duplicate();
  if (!watched) {
    attachment.release();
    return fail(std::move(watched.error()));
  }
  // Kept for the shutdown at the end of the stream. A shutdown acts on the socket that all
  // duplicates share, so the client sees the end of the data even while the watcher still holds
  // its descriptor open.
  Result<UniqueFd> closing = connection.duplicate();
  if (!closing) {
    watched->reset();
    attachment.release();
    return fail(std::move(closing.error()));
  }

  // One slot is enough for the watcher's only message, so it can be stored while the streaming
  // thread is busy writing an event.
  auto [hangup_sender, hangup_receiver] = make_channel<HangUp>(1);
  Result<NamedThread> watcher =
      NamedThread::start("", [watched = std::move(*watched), hangup = std::move(hangup_sender)]() mutable {
        hangup_watcher_main(std::move(watched), std::move(hangup));
      });
  if (!watcher) {
    // Without the watcher a client's departure would go unnoticed while the
    // terminal is quiet, holding the subscriber: end the subscription now.
    // The failed start has already closed the watcher's duplicate.
    attachment.release();
    return fail(std::move(watcher.error()).context("failed to start the hang-up watcher"));
  }

  Result<void> streamed = forward_events(connection.get(), attachment.events(), hangup_receiver, shared.stopping);

  // Nothing more will come; the watcher ends once the client closes or
  // sends a byte, or the daemon shuts the connection down.
  (void)::shutdown(closing->get(), SHUT_WR);
  (void)watcher->join();
  closing->reset();
  hangup_receiver.reset();
  attachment.release();
  // Whatever the stream ended with is returned only after the teardown, so a failed write takes
  // the same steps as a normal end.
  return streamed;
}

Result<void> handle_connection(UniqueFd connection, TerminalRegistry& registry, const Registration& registration,
                               OwnershipShared& shared) {
  const int fd = connection.get();
  ASSIGN_OR_RETURN(Envelope envelope, read_request_envelope(fd));
  if (!tokens_equal(envelope.token, registration.token)) {
    return write_response_frame(fd, responses::Error{std::string(authentication_failed_text)});
  }
  if (const auto* own = std::get_if<requests::Own>(&envelope.request)) {
    return serve_own_request(fd, *own, registration, shared);
  }
  if (const auto* subscribe = std::get_if<requests::Subscribe>(&envelope.request)) {
    return serve_subscription(connection, *subscribe, registry, shared);
  }
  Result<void> written = write_answer(fd, dispatch_request(envelope.request, registry, registration));
  // Stops the daemon even when the client did not wait for the answer.
  if (std::holds_alternative<requests::Shutdown>(envelope.request)) request_stop(shared);
  return written;
}

}  // namespace brindlex
