#include "terminal/stop_terminal.h"

#include <csignal>
#include <utility>

#include "terminal/spawn_terminal.h"

namespace brindlex {

namespace {

// Whether `signal` fires before `deadline`.
bool fires_before(const SignalReceiver& signal, Clock::time_point deadline) {
  Select select;
  select.add_recv(signal);
  return select.wait_until(deadline).has_value();
}

void release_stop_signal(TerminalHandle& handle) {
  auto stop = handle.stop.lock();
  stop->reset();
}

void signal_child(TerminalHandle& handle, int signal_number) {
  auto killer = handle.killer.lock();
  if (!killer.poisoned()) (void)killer->signal(signal_number);
}

// The hang-up goes to the child's process only. The killer refuses once the
// waiter has reaped the child, so a recycled process id is never hit. A
// child that ignores the hang-up would keep the reader and the waiter alive
// for ever; it gets the kill signal when the waiter has not ended in time.
// A process the child left behind may still hold the terminal open, so the
// reader is interrupted once the child has ended (or the kill's grace has
// passed) rather than left to wait for the end of output.
void end_child(TerminalHandle& handle) {
  signal_child(handle, SIGHUP);
  if (!fires_before(handle.waiter_done, Clock::now() + child_hangup_grace)) {
    signal_child(handle, SIGKILL);
    (void)fires_before(handle.waiter_done, Clock::now() + child_kill_grace);
  }
  handle.reader_interrupt.fire();
}

}  // namespace

Result<void> stop_and_join_terminal(TerminalHandle& handle) {
  auto threads = handle.threads.lock();
  if (threads.poisoned()) return fail("terminal join lock poisoned");
  if (!threads->has_value()) return {};
  TerminalThreads taken = std::move(**threads);
  threads->reset();

  release_stop_signal(handle);
  end_child(handle);
  for (NamedThread& thread : taken) {
    if (thread.joinable()) (void)thread.join();
  }
  return {};
}

}  // namespace brindlex
