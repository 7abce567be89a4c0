// TerminalHandle: the registry's record of one running terminal.
//
// Shared (std::shared_ptr) between the registry map and every operation in
// flight on the terminal, so a handle taken out of the map stays valid for
// those still holding it. `commands`, `actor_done`, `info` and `sequence`
// are used by any thread without a lock. The three mutexes are taken only
// while the terminal is stopped: `threads` outermost, then `stop` and then
// `killer`, one at a time. The last reference to a handle that was never
// stopped stops it, so no thread or child outlives its record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/channel.h"
#include "base/poison_lock.h"
#include "base/thread.h"
#include "pty/child.h"
#include "pty/read_interrupt.h"
#include "terminal/actor_message.h"
#include "terminal/terminal_actor.h"

namespace brindlex {

// The four threads of a terminal, in the order they are joined.
using TerminalThreads = std::array<NamedThread, 4>;
inline constexpr std::size_t actor_thread_index = 0;
inline constexpr std::size_t writer_thread_index = 1;
inline constexpr std::size_t reader_thread_index = 2;
inline constexpr std::size_t waiter_thread_index = 3;

struct TerminalHandle {
  TerminalHandle(Sender<ActorMessage> commands, SignalReceiver actor_done, SharedTerminalInfo info,
                 std::uint64_t sequence, SignalSender stop, ChildKiller killer, TerminalThreads threads,
                 SignalReceiver waiter_done, ReadInterrupt reader_interrupt);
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
  ReadInterrupt reader_interrupt;
};

}  // namespace brindlex
