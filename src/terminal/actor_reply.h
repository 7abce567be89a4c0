// One request to a terminal's actor and the wait for its answer.
//
// Any thread may ask; the wait has no time limit and ends when the actor
// answers, releases the request unanswered, or ends. The reply channel has
// one slot, so the actor never waits to answer.
#pragma once

#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "terminal/actor_message.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

// The actor's answer; "terminal actor dropped response" when it released
// the request unanswered, "terminal actor stopped" when it ended with no
// answer left. An answer that is ready wins over the actor's end.
template <class T>
Result<T> await_actor_reply(const Receiver<Result<T>>& reply, const TerminalHandle& handle) {
  for (;;) {
    Select select;
    select.add_recv(reply);
    select.add_recv(handle.actor_done);
    const std::size_t ready = select.wait();
    expected<Result<T>, RecvError> answer = reply.try_recv();
    if (answer) return std::move(*answer);
    if (ready == 1) return fail("terminal actor stopped");
    if (answer.error() == RecvError::Disconnected) return fail("terminal actor dropped response");
  }
}

// Sends the message that `make(reply sender)` builds on the terminal's
// command queue (waiting while it is full) and waits for the answer.
template <class T, class Make>
Result<T> ask_actor(const TerminalHandle& handle, Make make) {
  auto reply = make_channel<Result<T>>(1);
  if (!handle.commands.send(ActorMessage(make(std::move(reply.first))))) return fail("terminal actor stopped");
  return await_actor_reply<T>(reply.second, handle);
}

}  // namespace brindlex
