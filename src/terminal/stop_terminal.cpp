#include "terminal/stop_terminal.h"

#include <utility>

namespace brindlex {

namespace {

// Whether `signal` fires within `timeout`.
bool fires_within(const SignalReceiver& signal, std::chrono::milliseconds timeout) {
  Select select;
  select.add_recv(signal);
  return select.wait_until(Clock::now() + timeout).has_value();
}

// A marked lock gives a killer that signals nobody.
ChildKiller killer_of(TerminalHandle& handle) {
  auto killer = handle.killer.lock();
  if (killer.poisoned()) return ChildKiller();
  return *killer;
}

// A child that ignores the hang-up would keep the reader and the waiter
// alive for ever; it is killed when the waiter has not reaped it in time.
// A process the child left behind may still hold the terminal open, so the
// reader is interrupted once the child has ended (or the kill's grace has
// passed) rather than left to wait for the end of output.
void end_child(TerminalHandle& handle) {
  const bool killed = hang_up_then_kill(
      killer_of(handle), [&](std::chrono::milliseconds timeout) { return fires_within(handle.waiter_done, timeout); });
  if (killed) (void)fires_within(handle.waiter_done, child_kill_grace);
  handle.reader_interrupt.fire();
}

}  // namespace

void release_stop_signal(TerminalHandle& handle) {
  handle.stop.lock()->reset();
  handle.writer_interrupt.fire();
}

bool hang_up_then_kill(const ChildKiller& killer, const std::function<bool(std::chrono::milliseconds)>& ended_within) {
  (void)killer.hangup();
  if (ended_within(child_hangup_grace)) return false;
  (void)killer.kill();
  return true;
}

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
