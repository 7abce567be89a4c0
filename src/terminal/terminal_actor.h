// The terminal actor: the one thread that owns a terminal's emulator,
// replay ring and subscribers, and serves every operation on the terminal,
// one message at a time, in queue order; and ActorStart, what it starts
// with. Its state and handlers are terminal_actor.cpp's own: other threads
// reach it only through the messages of terminal/actor_message.h.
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
// closes once it holds 8192 bytes, when no chunk is waiting
// output_batch_window after its first one (the deadline never moves), or
// when a message of another kind arrives; that message is served next. The
// stop signal is not watched while batching: the wait is bounded anyway.
//
// Bytes for the child go to the writer thread's queue of 128 buffers, and
// the actor never waits there for room: a child that reads none of its
// input must not keep its terminal from being watched, resized, listed or
// stopped. What finds the queue full waits in the actor, in the order it
// came (WriterBacklog): the emulator's answers to the child's queries,
// which must all reach it in order, the answers of a flush as one buffer,
// and clients' writes and input. It goes out as soon as the queue has
// room, before any later bytes for the child, and meanwhile every other
// message is served. A write is answered once its bytes are in the
// writer's queue, so its client waits as it would for room. Writes still
// waiting when the actor ends, and any served once the stop signal has
// fired (it wins over a free slot), get "terminal is stopping"; when the
// writer has ended, those waiting get "terminal writer stopped". At most
// 128 writes or 8 MiB of them wait, past that a write is refused at once,
// and at most 1 MiB of answers, past that the newest are dropped.
// Everything here runs on the actor thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "pty/pty_pair.h"
#include "terminal/actor_message.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

inline constexpr std::chrono::milliseconds output_batch_window{1};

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

Result<void> run_terminal_actor(ActorStart start);

// The body of a terminal's actor thread: runs the actor, prints "terminal
// {id} actor failed: {error}" when it returns an error, and releases
// `actor_done` last, also when the actor ends by an exception.
void run_actor_thread(ActorStart start, std::uint64_t id, SignalSender actor_done);

}  // namespace brindlex
