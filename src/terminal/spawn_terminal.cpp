/*
 * Builds a terminal in stages, most of which can fail. spawn_terminal opens the pseudo-terminal,
 * starts the child on it and puts the child in a StartedTerminal guard; then it makes the master's
 * ends, the interrupts and the channels, which start_threads spreads over four threads. An error
 * return between the making of the guard and commit runs the guard's undo, which ends and joins
 * what has started and reaps the child. After commit those duties lie with the returned handle.
 */
#include "terminal/spawn_terminal.h"

#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/strings.h"
#include "base/thread.h"
#include "pty/pty_pair.h"
#include "terminal/pty_threads.h"
#include "terminal/stop_terminal.h"
#include "terminal/terminal_actor.h"

namespace brindlex {

namespace {

// What a create has started so far. Unless committed, its release undoes
// it: the stop signal and the writer's interrupt end the actor and the
// writer, the child is hung up (killed after the grace period) and reaped,
// the reader is interrupted, and every started thread is joined, so a
// failed create leaves neither threads nor a zombie behind.
class StartedTerminal {
 public:
  // The killer is taken from the child before the child is moved, because killer_ is declared
  // ahead of child_. Swapping the two members would ask a moved-from child for its killer.
  explicit StartedTerminal(Child child) : killer_(child.killer()), child_(std::move(child)) {}
  StartedTerminal(const StartedTerminal&) = delete;
  StartedTerminal& operator=(const StartedTerminal&) = delete;
  ~StartedTerminal() {
    if (!committed_) undo();
  }

  const ChildKiller& killer() const { return killer_; }
  void hold_stop(SignalSender stop) { stop_ = std::move(stop); }
  // These are copies; the ones in PtyEnds go on to the threads and the handle.
  void hold_interrupts(PtyInterrupt reader, PtyInterrupt writer) {
    reader_interrupt_ = std::move(reader);
    writer_interrupt_ = std::move(writer);
  }
  // A thread that could not be started fails the create with `what`.
  Result<void> add_thread(Result<NamedThread> thread, const char* what) {
    // On failure the slot index stays put, so threads_ holds just the threads that did start,
    // filled from the front.
    if (!thread) return fail(std::move(thread).error().context(what));
    threads_[thread_count_++] = std::move(*thread);
    return {};
  }
  // The waiter takes the child once it runs.
  Child take_child() { return std::move(*std::exchange(child_, std::nullopt)); }

  // Hands everything over to the handle.
  std::pair<SignalSender, TerminalThreads> commit() {
    // From here the destructor undoes nothing. hold_stop must have run before this, since stop_ is
    // dereferenced without a check.
    committed_ = true;
    return {std::move(*stop_), std::move(threads_)};
  }

 private:
  void undo() {
    // The actor and the writer are told to stop before the child is dealt with. When the failure
    // came before hold_stop, stop_ is empty and no thread has started.
    stop_.reset();
    writer_interrupt_.fire();
    // start_threads takes the child as its last step, after the last point where it can return an
    // error, so a start that failed there still finds the child here.
    if (child_) {
      // No waiter has the child at this point, so its end is watched through the killer, and the
      // wait below reaps it.
      hang_up_then_kill(killer_, [this](std::chrono::milliseconds timeout) { return killer_.wait_exited(timeout); });
      (void)child_->wait();
    }
    // Another process may still hold the terminal open after the child's end, and without the
    // interrupt the join below could then wait for ever on the reader.
    reader_interrupt_.fire();
    // Slots that were not filled are not joinable and are passed over.
    for (NamedThread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  ChildKiller killer_;
  std::optional<Child> child_;
  std::optional<SignalSender> stop_;
  PtyInterrupt reader_interrupt_;
  PtyInterrupt writer_interrupt_;
  TerminalThreads threads_;
  std::size_t thread_count_ = 0;
  bool committed_ = false;
};

// The ends of the master that the reader and the writer threads own, and
// the interrupts that end their waits.
struct PtyEnds {
  PtyReader reader;
  PtyInterrupt reader_interrupt;
  PtyWriter writer;
  PtyInterrupt writer_interrupt;
};

// Takes the master's ends, then lets go of the slave, which the child now
// holds.
Result<PtyEnds> take_pty_ends(PtyPair& pair, StartedTerminal& started) {
  // Nothing has to be undone by hand here when a step fails: no thread runs yet, and the caller's
  // guard already holds the child.
  ASSIGN_OR_RETURN(PtyReader reader, pair.master.clone_reader(), "failed to clone PTY reader");
  ASSIGN_OR_RETURN(PtyInterrupt reader_interrupt, PtyInterrupt::create(), "failed to clone PTY reader");
  ASSIGN_OR_RETURN(PtyWriter writer, pair.master.take_writer(), "failed to take PTY writer");
  ASSIGN_OR_RETURN(PtyInterrupt writer_interrupt, PtyInterrupt::create(), "failed to take PTY writer");
  // The guard gets the interrupts before any thread exists that could block on them.
  started.hold_interrupts(reader_interrupt, writer_interrupt);
  // The master reports the end of output when the last open slave descriptor closes. Keeping this
  // one would leave the reader waiting after the child had gone.
  pair.slave.release();
  return PtyEnds{std::move(reader), std::move(reader_interrupt), std::move(writer), std::move(writer_interrupt)};
}

// The channels of one terminal, made before any of its threads starts.
struct TerminalChannels {
  // The sender is copied into the writer, reader and waiter threads and finally moved to the
  // handle; the receiver goes to the actor alone.
  std::pair<Sender<ActorMessage>, Receiver<ActorMessage>> commands = make_channel<ActorMessage>(actor_command_capacity);
  std::pair<Sender<std::string>, Receiver<std::string>> writer_queue = make_channel<std::string>(writer_queue_capacity);
  std::pair<SignalSender, SignalReceiver> stop_signal = make_signal();
  std::pair<SignalSender, SignalReceiver> actor_done = make_signal();
  // With one free slot, the actor can signal readiness without waiting for the creator to receive
  // it.
  std::pair<Sender<ReadySignal>, Receiver<ReadySignal>> init_reply = make_channel<ReadySignal>(1);
  std::pair<SignalSender, SignalReceiver> waiter_done = make_signal();
  // The child reaches the waiter through a slot, so that a waiter that
  // cannot be started leaves it here to be reaped.
  std::pair<Sender<Child>, Receiver<Child>> child_slot = make_channel<Child>(1);
};

ActorStart actor_start(TerminalChannels& channels, SharedTerminalInfo info, MasterPty master,
                       const TerminalCreate& request, std::uint64_t terminal_output_budget) {
  // Ends with a single owner are moved out of `channels`, so that the actor's letting go really
  // closes them. The stop receiver is copied, because the writer thread needs one as well.
  return ActorStart{
      .writer_queue = std::move(channels.writer_queue.first),
      .init_reply = std::move(channels.init_reply.first),
      .commands = std::move(channels.commands.second),
      .stop_signal = channels.stop_signal.second,
      .info = std::move(info),
      .master = std::move(master),
      .terminal_output_budget = terminal_output_budget,
      .cols = request.cols,
      .rows = request.rows,
  };
}

Result<NamedThread> start_actor_thread(std::uint64_t id, ActorStart start, SignalSender actor_done) {
  // The lambda is mutable because its body moves the captures on; it can therefore run just once.
  return NamedThread::start(actor_thread_name(id),
                            [start = std::move(start), id, done = std::move(actor_done)]() mutable {
                              run_actor_thread(std::move(start), id, std::move(done));
                            });
}

Result<NamedThread> start_writer_thread(std::uint64_t id, TerminalChannels& channels, PtyWriter writer,
                                        PtyInterrupt interrupt) {
  // The queue's receiver is moved, not copied: when the writer ends, no receiver is left and the
  // actor's later sends fail instead of filling a queue that nobody empties.
  return NamedThread::start(writer_thread_name(id), [commands = channels.commands.first,
                                                     queue = std::move(channels.writer_queue.second),
                                                     stop = channels.stop_signal.second, writer = std::move(writer),
                                                     interrupt = std::move(interrupt)]() mutable {
    pty_writer_loop(std::move(commands), std::move(queue), std::move(stop), std::move(writer), std::move(interrupt));
  });
}

Result<NamedThread> start_reader_thread(std::uint64_t id, TerminalChannels& channels, PtyReader reader,
                                        PtyInterrupt interrupt) {
  // This thread holds its own command sender, so its messages can reach the actor even before the
  // handle exists.
  return NamedThread::start(reader_thread_name(id), [commands = channels.commands.first, reader = std::move(reader),
                                                     interrupt = std::move(interrupt)]() mutable {
    pty_reader_loop(std::move(commands), std::move(reader), std::move(interrupt));
  });
}

Result<NamedThread> start_waiter_thread(std::uint64_t id, TerminalChannels& channels) {
  return NamedThread::start(waiter_thread_name(id),
                            [commands = channels.commands.first, slot = std::move(channels.child_slot.second),
                             done = std::move(channels.waiter_done.first)]() mutable {
                              // The thread starts without a child and blocks here until
                              // start_threads sends one. If the slot closes empty, it ends without
                              // reporting an exit.
                              expected<Child, RecvError> child = slot.recv();
                              if (child) child_wait_loop(std::move(commands), std::move(*child), std::move(done));
                            });
}

// The four threads in their order: the actor, whose readiness is awaited,
// then the writer, the reader and the waiter, which then gets the child.
Result<void> start_threads(std::uint64_t id, StartedTerminal& started, TerminalChannels& channels, ActorStart start,
                           PtyEnds& ends) {
  // The actor's start takes the sole init_reply sender with it, which the wait on the next step
  // depends on.
  RETURN_IF_ERROR(started.add_thread(start_actor_thread(id, std::move(start), std::move(channels.actor_done.first)),
                                     "failed to spawn terminal actor"));
  // An actor that ends before signalling drops that sender, so this wait fails rather than
  // hanging. No reader runs yet, so early output from the child stays in the terminal until the
  // actor is ready.
  if (!channels.init_reply.second.recv()) return fail("terminal actor stopped during initialization");
  RETURN_IF_ERROR(started.add_thread(start_writer_thread(id, channels, std::move(ends.writer), ends.writer_interrupt),
                                     "failed to spawn terminal writer"));
  RETURN_IF_ERROR(started.add_thread(start_reader_thread(id, channels, std::move(ends.reader), ends.reader_interrupt),
                                     "failed to spawn terminal reader"));
  // The child is handed over after this last start has succeeded; a waiter that fails to start
  // leaves it with the guard.
  RETURN_IF_ERROR(started.add_thread(start_waiter_thread(id, channels), "failed to spawn terminal child waiter"));
  (void)channels.child_slot.first.send(started.take_child());
  return {};
}

}  // namespace

std::string actor_thread_name(std::uint64_t id) { return cat("brindlex-pty-actor-", id); }
std::string writer_thread_name(std::uint64_t id) { return cat("brindlex-pty-writer-", id); }
std::string reader_thread_name(std::uint64_t id) { return cat("brindlex-pty-reader-", id); }
std::string waiter_thread_name(std::uint64_t id) { return cat("brindlex-pty-wait-", id); }

CommandSpec terminal_command_spec(const TerminalCreate& request) {
  CommandSpec spec;
  spec.program = request.program;
  spec.args = request.args;
  spec.cwd = request.cwd;
  // A request with TERM=vt100 leaves two TERM entries in the list, and the xterm-256color pushed
  // after the loop is the one meant to hold.
  for (const auto& [name, value] : request.env) spec.env.push_back(EnvEntry{name, value});
  spec.env.push_back(EnvEntry{"TERM", "xterm-256color"});
  spec.env.push_back(EnvEntry{"COLORTERM", "truecolor"});
  // Job control and keys such as Ctrl-C reach the child's processes through their controlling
  // terminal.
  spec.controlling_tty = true;
  return spec;
}

TerminalInfo initial_terminal_info(std::uint64_t id, const TerminalCreate& request, std::uint32_t pid) {
  TerminalInfo info;
  info.id = id;
  info.pid = pid;
  info.title = request.title;
  info.group_id = request.group_id;
  // The program comes first, as in argv: `ls` with arguments `-l` and `/tmp` is recorded as ls,
  // -l, /tmp.
  info.command.push_back(request.program);
  info.command.insert(info.command.end(), request.args.begin(), request.args.end());
  info.cwd = request.cwd;
  info.cols = request.cols;
  info.rows = request.rows;
  info.lifecycle = lifecycle::Running{};
  return info;
}

Result<std::shared_ptr<TerminalHandle>> spawn_terminal(std::uint64_t id, std::uint64_t sequence,
                                                       const TerminalCreate& request,
                                                       std::uint64_t terminal_output_budget, ChildRoster* roster) {
  // Rows go before columns here: a request for 80 columns and 24 rows gives {24, 80, 0, 0}.
  ASSIGN_OR_RETURN(PtyPair pair, open_pty(PtySize{request.rows, request.cols, 0, 0}), "failed to open PTY");
  ASSIGN_OR_RETURN(Child child, spawn_command(pair.slave, terminal_command_spec(request)),
                   cat("failed to spawn ", request.program));
  if (roster != nullptr) roster->enlist(child.killer());
  // The pid and the roster's killer are both read before the next line moves the child away.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // Declared ahead of `ends` and `channels`, the guard is destroyed after them. On failure the
  // queue ends still held here are thus closed before undo joins the threads.
  StartedTerminal started(std::move(child));

  ASSIGN_OR_RETURN(PtyEnds ends, take_pty_ends(pair, started));
  // The actor and the handle share this one record, and its lock guards it between threads.
  SharedTerminalInfo info = std::make_shared<PoisonRwLock<TerminalInfo>>(initial_terminal_info(id, request, pid));
  TerminalChannels channels;
  // This comes before the first thread starts, so that undo can release the signal that ends the
  // actor and the writer.
  started.hold_stop(std::move(channels.stop_signal.first));
  ActorStart start = actor_start(channels, info, std::move(pair.master), request, terminal_output_budget);
  RETURN_IF_ERROR(start_threads(id, started, channels, std::move(start), ends));

  // A copy is taken for the handle; the guard keeps its own until it goes out of scope.
  ChildKiller killer = started.killer();
  auto [stop, threads] = started.commit();
  // The handle's interrupts are the originals of the copies the threads hold, and waiter_done lets
  // a later stop wait, with a time limit, for the child to be reaped.
  return std::make_shared<TerminalHandle>(std::move(channels.commands.first), std::move(channels.actor_done.second),
                                          std::move(info), sequence, std::move(stop), std::move(killer),
                                          std::move(threads), std::move(channels.waiter_done.second),
                                          std::move(ends.reader_interrupt), std::move(ends.writer_interrupt));
}

}  // namespace brindlex
