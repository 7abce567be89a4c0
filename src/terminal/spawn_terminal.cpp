#include "terminal/spawn_terminal.h"

#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/strings.h"
#include "base/thread.h"
#include "pty/pty_pair.h"
#include "terminal/pty_threads.h"
#include "terminal/terminal_actor.h"

namespace brindlex {

namespace {

// What a create has started so far. Unless committed, its release undoes
// it: the stop signal ends the actor and the writer, the child is hung up
// (killed after the grace period) and reaped, the reader is interrupted, and
// every started thread is joined, so a failed create leaves neither threads
// nor a zombie behind.
class StartedTerminal {
 public:
  explicit StartedTerminal(Child child) : killer_(child.killer()), child_(std::move(child)) {}
  StartedTerminal(const StartedTerminal&) = delete;
  StartedTerminal& operator=(const StartedTerminal&) = delete;
  ~StartedTerminal() {
    if (!committed_) undo();
  }

  const ChildKiller& killer() const { return killer_; }
  void hold_stop(SignalSender stop) { stop_ = std::move(stop); }
  void hold_reader_interrupt(ReadInterrupt interrupt) { reader_interrupt_ = std::move(interrupt); }
  void add_thread(NamedThread thread) { threads_[thread_count_++] = std::move(thread); }
  // The waiter takes the child once it runs.
  Child take_child() { return std::move(*std::exchange(child_, std::nullopt)); }

  // Hands everything over to the handle.
  std::pair<SignalSender, TerminalThreads> commit() {
    committed_ = true;
    return {std::move(*stop_), std::move(threads_)};
  }

 private:
  void undo() {
    stop_.reset();
    if (child_) {
      (void)killer_.hangup();
      if (!killer_.wait_exited(child_hangup_grace)) (void)killer_.kill();
      (void)child_->wait();
    }
    reader_interrupt_.fire();
    for (NamedThread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  ChildKiller killer_;
  std::optional<Child> child_;
  std::optional<SignalSender> stop_;
  ReadInterrupt reader_interrupt_;
  TerminalThreads threads_;
  std::size_t thread_count_ = 0;
  bool committed_ = false;
};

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
  for (const auto& [name, value] : request.env) spec.env.push_back(EnvEntry{name, value});
  spec.env.push_back(EnvEntry{"TERM", "xterm-256color"});
  spec.env.push_back(EnvEntry{"COLORTERM", "truecolor"});
  spec.controlling_tty = true;
  return spec;
}

TerminalInfo initial_terminal_info(std::uint64_t id, const TerminalCreate& request, std::uint32_t pid) {
  TerminalInfo info;
  info.id = id;
  info.pid = pid;
  info.title = request.title;
  info.group_id = request.group_id;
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
                                                       std::uint64_t terminal_output_budget) {
  Result<PtyPair> pair = open_pty(PtySize{request.rows, request.cols, 0, 0});
  if (!pair) return fail(std::move(pair).error().context("failed to open PTY"));
  Result<Child> child = spawn_command(pair->slave, terminal_command_spec(request));
  if (!child) return fail(std::move(child).error().context(cat("failed to spawn ", request.program)));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  StartedTerminal started(std::move(*child));

  Result<PtyReader> reader = pair->master.clone_reader();
  if (!reader) return fail(std::move(reader).error().context("failed to clone PTY reader"));
  Result<ReadInterrupt> reader_interrupt = ReadInterrupt::create();
  if (!reader_interrupt) return fail(std::move(reader_interrupt).error().context("failed to clone PTY reader"));
  started.hold_reader_interrupt(*reader_interrupt);
  Result<PtyWriter> writer = pair->master.take_writer();
  if (!writer) return fail(std::move(writer).error().context("failed to take PTY writer"));
  pair->slave.release();

  SharedTerminalInfo info = std::make_shared<PoisonRwLock<TerminalInfo>>(initial_terminal_info(id, request, pid));

  auto commands = make_channel<ActorMessage>(actor_command_capacity);
  auto writer_queue = make_channel<std::string>(writer_queue_capacity);
  auto stop_signal = make_signal();
  auto actor_done = make_signal();
  auto init_reply = make_channel<ReadySignal>(1);
  auto waiter_done = make_signal();
  auto child_slot = make_channel<Child>(1);
  started.hold_stop(std::move(stop_signal.first));

  ActorStart start;
  start.writer_queue = std::move(writer_queue.first);
  start.init_reply = std::move(init_reply.first);
  start.commands = std::move(commands.second);
  start.stop_signal = stop_signal.second;
  start.info = info;
  start.master = std::move(pair->master);
  start.terminal_output_budget = terminal_output_budget;
  start.cols = request.cols;
  start.rows = request.rows;

  Result<NamedThread> actor = NamedThread::start(
      actor_thread_name(id), [start = std::move(start), id, done = std::move(actor_done.first)]() mutable {
        run_actor_thread(std::move(start), id, std::move(done));
      });
  if (!actor) return fail(std::move(actor).error().context("failed to spawn terminal actor"));
  started.add_thread(std::move(*actor));

  if (!init_reply.second.recv()) return fail("terminal actor stopped during initialization");

  Result<NamedThread> writer_thread = NamedThread::start(
      writer_thread_name(id), [commands = commands.first, queue = std::move(writer_queue.second),
                               stop = stop_signal.second, writer = std::move(*writer)]() mutable {
        pty_writer_loop(std::move(commands), std::move(queue), std::move(stop), std::move(writer));
      });
  if (!writer_thread) return fail(std::move(writer_thread).error().context("failed to spawn terminal writer"));
  started.add_thread(std::move(*writer_thread));

  Result<NamedThread> reader_thread = NamedThread::start(
      reader_thread_name(id),
      [commands = commands.first, reader = std::move(*reader), interrupt = *reader_interrupt]() mutable {
        pty_reader_loop(std::move(commands), std::move(reader), std::move(interrupt));
      });
  if (!reader_thread) return fail(std::move(reader_thread).error().context("failed to spawn terminal reader"));
  started.add_thread(std::move(*reader_thread));

  // The child reaches the waiter through a slot, so that a waiter that
  // cannot be started leaves it here to be reaped.
  Result<NamedThread> waiter_thread = NamedThread::start(
      waiter_thread_name(id), [commands = commands.first, slot = std::move(child_slot.second),
                               done = std::move(waiter_done.first)]() mutable {
        expected<Child, RecvError> child = slot.recv();
        if (child) child_wait_loop(std::move(commands), std::move(*child), std::move(done));
      });
  if (!waiter_thread) {
    return fail(std::move(waiter_thread).error().context("failed to spawn terminal child waiter"));
  }
  started.add_thread(std::move(*waiter_thread));
  (void)child_slot.first.send(started.take_child());

  ChildKiller killer = started.killer();
  auto [stop, threads] = started.commit();
  return std::make_shared<TerminalHandle>(std::move(commands.first), std::move(actor_done.second), std::move(info),
                                          sequence, std::move(stop), std::move(killer), std::move(threads),
                                          std::move(waiter_done.second), std::move(*reader_interrupt));
}

}  // namespace brindlex
