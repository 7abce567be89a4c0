// TerminalActor: the one thread that owns a terminal's emulator, replay
// ring and subscribers, and serves every operation on the terminal, one
// message at a time, in queue order; and ActorStart, what it starts with.
//
// run_terminal_actor runs on the terminal's actor thread until the stop
// signal fires, every command sender is gone, or it fails. It returns an
// error only for a start that failed or a writer that stopped under a
// flush; after the stop signal it always succeeds. A failure caught in an
// emulator callback leaves it as an exception, after everything it owns has
// been released; the thread body (run_actor_thread) catches that at the
// thread's edge and, by destroying the actor-done sender it holds, still
// wakes its waiters.
//
// The actor gathers the reader's chunks into batches, so that a fast child
// costs one ring append, one emulator feed and one event per batch. A batch
// closes once it holds output_batch_bytes, when no chunk is waiting
// output_batch_window after its first one (the deadline never moves), or
// when a message of another kind arrives; that message is served next. The
// stop signal is not watched while batching: the wait is bounded anyway.
//
// Bytes for the child go to the writer thread's queue of 128 buffers; when
// it is full a write waits, but never past the terminal's stop signal,
// which wins over a free slot. The emulator's answers to the child's
// queries do not wait: one that finds the queue full is dropped, since a
// child that leaves 128 buffers of input unread would not read it either,
// and waiting for it would hold every request to the terminal. Everything
// here runs on the actor thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "protocol/terminal_info.h"
#include "pty/pty_pair.h"
#include "screen/replay_ring.h"
#include "subscription/subscribers.h"
#include "subscription/terminal_event.h"
#include "terminal/actor_message.h"
#include "terminal/terminal_title.h"

namespace brindlex {

inline constexpr std::size_t output_batch_bytes = 8192;
inline constexpr std::chrono::milliseconds output_batch_window{1};

using SharedTerminalInfo = std::shared_ptr<PoisonRwLock<TerminalInfo>>;

struct ReadySignal {};

// Everything a terminal's actor thread is started with. Built by
// spawn_terminal.
struct ActorStart {
  Sender<std::string> writer_queue;
  Sender<ReadySignal> init_reply;
  Receiver<ActorMessage> commands;
  SignalReceiver stop_signal;
  SharedTerminalInfo info;
  MasterPty master;
  std::uint64_t terminal_output_budget = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// "terminal writer stopped": the writer has ended and its queue is closed.
Error writer_stopped_error();

class TerminalActor {
 public:
  // Takes what the actor owns out of `start`. Fails with "terminal
  // dimensions must be positive", the emulator's errors, or "terminal info
  // lock poisoned".
  static Result<TerminalActor> start(ActorStart& start);

  TerminalActor(TerminalActor&&) noexcept = default;
  TerminalActor& operator=(TerminalActor&&) = delete;

  // Answers readiness, serves messages until the actor is to stop, then
  // releases the terminal's ends.
  Result<void> run();

 private:
  TerminalActor(ActorStart& start, Emulator emulator, TitleState titles);

  // The next message to serve; none when the actor is to stop.
  std::optional<ActorMessage> next_message();
  // Only a failed output flush ends the actor; every other failure is its
  // requester's answer.
  Result<void> serve(ActorMessage message);
  // Once Eof and Exited have both been served: the final lifecycle, the
  // Exited event, kept for later subscribers. Runs after every message.
  void finalise_if_finished();
  // Releases the command queue, the emulator, the master and the writer's
  // queue, in that order, ahead of the rest.
  void release_terminal_ends();

  // Output: one batch, then its flush: ring, emulator, the emulator's
  // answers to the child, the published offsets, the Output event, then
  // the title. A failure handing the answers to the writer ends the actor;
  // a failure caught in an emulator callback is raised again from here.
  Result<void> serve_output(messages::Output output);
  Result<void> flush_output(std::string batch);

  // Lifecycle: the reader's end of output, the waiter's exit status, and
  // the errors of the reader and writer (the terminal is marked failed
  // unless it has already finished).
  void handle(messages::Eof);
  void handle(messages::Exited exited);
  void handle(messages::ReadError error);
  void handle(messages::WriteError error);

  // Subscriptions and control: subscribing, input that moves control,
  // detaching, and the controller rule of writes and resizes.
  void handle(messages::Subscribe subscribe);
  void handle(messages::Input input);
  void handle(const messages::Detach& detach);
  void handle(messages::Write write);
  void handle(const messages::Resize& resize);

  // Reads of the terminal and its name. A changed title is announced
  // before the rename's success reply; the refresh looks up the foreground
  // process in the listing's scan, stores it, announces a change and never
  // fails.
  void handle(const messages::Replay& replay);
  void handle(const messages::Snapshot& snapshot);
  void handle(const messages::ReadRows& read_rows);
  void handle(messages::Rename rename);
  void handle(const messages::Refresh& refresh);

  // Pseudo-terminal window, emulator, the emulator's answers, the recorded
  // size, then a Resized event with a checkpoint of the redrawn screen.
  Result<void> apply_resize(std::uint16_t cols, std::uint16_t rows);

  // Queues `bytes` for the writer. Fails with "terminal is stopping" (the
  // bytes are dropped) or writer_stopped_error().
  Result<void> send_to_writer(std::string bytes);
  // Queues every answer the emulator made for the child, oldest first,
  // without waiting, and leaves none behind. An answer that finds the
  // writer's queue full is dropped; "terminal is stopping" (the stop signal
  // wins over a free slot) or writer_stopped_error() drop the rest.
  Result<void> flush_pty_replies();

  void broadcast(const TerminalEvent& event) { subscribers_.broadcast(stop_signal_, event); }

  // Members are declared so that destruction releases them in the order
  // the rest of the terminal relies on, also when a failure unwinds the
  // actor: first the command queue (later sends fail), then the emulator,
  // then the master, then the writer's queue (the writer ends), then
  // everything else, subscribers included (their streams end).
  SharedTerminalInfo info_;
  SignalReceiver stop_signal_;
  Sender<ReadySignal> init_reply_;
  TitleState titles_;
  ReplayRing ring_;
  SubscriberSet subscribers_;
  std::optional<std::variant<std::uint32_t, std::string>> exit_result_;  // an Exited not yet applied
  std::optional<TerminalEvent> final_event_;     // set once the terminal has finished; given to late subscribers
  std::optional<ActorMessage> pending_message_;  // the message that ended a batch, served next
  bool eof_seen_ = false;
  Sender<std::string> writer_queue_;
  std::optional<MasterPty> master_;
  std::optional<Emulator> emulator_;
  Receiver<ActorMessage> commands_;
};

Result<void> run_terminal_actor(ActorStart start);

// The body of a terminal's actor thread: runs the actor, prints "terminal
// {id} actor failed: {error}" when it returns an error, and releases
// `actor_done` last, also when the actor ends by an exception.
void run_actor_thread(ActorStart start, std::uint64_t id, SignalSender actor_done);

}  // namespace brindlex
