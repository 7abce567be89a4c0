#include "terminal/terminal_handle.h"

#include <utility>

#include "terminal/stop_terminal.h"

namespace brindlex {

TerminalHandle::TerminalHandle(Sender<ActorMessage> commands, SignalReceiver actor_done, SharedTerminalInfo info,
                               std::uint64_t sequence, SignalSender stop, ChildKiller killer, TerminalThreads threads,
                               SignalReceiver waiter_done, PtyInterrupt reader_interrupt, PtyInterrupt writer_interrupt)
    : commands(std::move(commands)),
      actor_done(std::move(actor_done)),
      info(std::move(info)),
      sequence(sequence),
      stop(std::optional<SignalSender>(std::move(stop))),
      killer(std::move(killer)),
      threads(std::optional<TerminalThreads>(std::move(threads))),
      waiter_done(std::move(waiter_done)),
      reader_interrupt(std::move(reader_interrupt)),
      writer_interrupt(std::move(writer_interrupt)) {}

// A handle released without a stop (the registry could not keep it) would
// otherwise join threads that wait on its own stop signal.
TerminalHandle::~TerminalHandle() {
  if (!stop_and_join_terminal(*this)) release_stop_signal(*this);
}

}  // namespace brindlex
