// TerminalHandle: the registry's record of one running terminal, with the
// TerminalInfo it shares with the terminal's actor; and ask_actor, how any
// thread puts one request to the terminal's actor and waits for the answer.
//
// Shared (std::shared_ptr) between the registry map and every operation in
// flight on the terminal, so a handle taken out of the map stays valid for
// those still holding it. `commands`, `actor_done`, `info` and `sequence`
// are used by any thread without a lock. The three mutexes are taken only
// while the terminal is stopped: `threads` outermost, then `stop` and then
// `killer`, one at a time. The last reference to a handle that was never
// stopped stops it, so no thread or child outlives its record.
//
// A request's wait has no time limit and ends when the actor answers,
// releases the request unanswered, or ends; only a listing bounds it. The
// reply channel has one slot, so the actor never waits to answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/error.h"
#include "base/poison_lock.h"
#include "base/thread.h"
#include "protocol/terminal_info.h"
#include "pty/child.h"
#include "pty/pty_interrupt.h"
#include "terminal/actor_message.h"

namespace brindlex {

// The terminal's record, held by its handle and its actor: written only by
// the actor, read by any thread.
using SharedTerminalInfo = std::shared_ptr<PoisonRwLock<TerminalInfo>>;

// The four threads of a terminal, in the order they are joined.
using TerminalThreads = std::array<NamedThread, 4>;
inline constexpr std::size_t actor_thread_index = 0;
inline constexpr std::size_t writer_thread_index = 1;
inline constexpr std::size_t reader_thread_index = 2;
inline constexpr std::size_t waiter_thread_index = 3;

struct TerminalHandle {
  TerminalHandle(Sender<ActorMessage> commands, SignalReceiver actor_done, SharedTerminalInfo info,
                 std::uint64_t sequence, SignalSender stop, ChildKiller killer, TerminalThreads threads,
                 SignalReceiver waiter_done, PtyInterrupt reader_interrupt, PtyInterrupt writer_interrupt);
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;
  ~TerminalHandle();

  Sender<ActorMessage> commands;
  SignalReceiver actor_done;  // fires once the actor thread has returned
  SharedTerminalInfo info;    // written only by the actor
  std::uint64_t sequence = 0;
  PoisonMutex<std::optional<SignalSender>> stop;  // present until stopped
  PoisonMutex<ChildKiller> killer;
  PoisonMutex<std::optional<TerminalThreads>> threads;  // taken by the first stop
  // Fires once the waiter thread has reaped the child and reported it; the
  // stop's grace period for a child that ignores the hang-up waits on it.
  SignalReceiver waiter_done;
  // Ends the reader's wait once the child has ended, also while a process
  // the child left behind keeps the terminal open.
  PtyInterrupt reader_interrupt;
  // Ends a write the child does not read; fired with the stop signal.
  PtyInterrupt writer_interrupt;
};

// The actor's answer; "terminal actor dropped response" when it released
// the request unanswered, "terminal actor stopped" when it ended with no
// answer left. An answer that is ready wins over the actor's end. None
// when `deadline` (if any) passes first.
template <class T>
std::optional<Result<T>> await_actor_reply_until(const Receiver<Result<T>>& reply, const TerminalHandle& handle,
                                                 std::optional<Clock::time_point> deadline) {
  for (;;) {
    Select select;
    select.add_recv(reply);
    select.add_recv(handle.actor_done);
    const std::optional<std::size_t> ready = deadline ? select.wait_until(*deadline) : select.wait();
    if (!ready) return std::nullopt;
    expected<Result<T>, RecvError> answer = reply.try_recv();
    if (answer) return std::move(*answer);
    if (*ready == 1) return Result<T>(fail("terminal actor stopped"));
    if (answer.error() == RecvError::Disconnected) return Result<T>(fail("terminal actor dropped response"));
  }
}

template <class T>
Result<T> await_actor_reply(const Receiver<Result<T>>& reply, const TerminalHandle& handle) {
  return std::move(*await_actor_reply_until(reply, handle, std::nullopt));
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
