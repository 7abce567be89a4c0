// ActorState: everything a terminal's actor owns, touched by its thread
// alone, and `reply`, how the actor answers a request.
//
// Members are declared so that destruction releases them in the order the
// rest of the terminal relies on, also when a failure unwinds the actor:
// first the command queue (later sends fail), then the emulator, then the
// master, then the writer's queue (the writer ends), then everything else,
// subscribers included (their streams end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "ghostty/emulator.h"
#include "pty/pty_pair.h"
#include "screen/replay_ring.h"
#include "subscription/subscribers.h"
#include "subscription/terminal_event.h"
#include "terminal/actor_message.h"
#include "terminal/actor_start.h"
#include "terminal/terminal_title.h"

namespace brindlex {

struct ActorState {
  SharedTerminalInfo info;
  SignalReceiver stop_signal;
  Sender<ReadySignal> init_reply;
  TitleState titles;
  ReplayRing ring;
  SubscriberSet subscribers;
  std::optional<std::variant<std::uint32_t, std::string>> exit_result;  // an Exited not yet applied
  std::optional<TerminalEvent> final_event;     // set once the terminal has finished; given to late subscribers
  std::optional<ActorMessage> pending_message;  // the message that ended a batch, served next
  bool eof_seen = false;
  Sender<std::string> writer_queue;
  std::optional<MasterPty> master;
  std::optional<Emulator> emulator;
  Receiver<ActorMessage> commands;

  // Releases the command queue, the emulator, the master and the writer's
  // queue, in that order, ahead of the rest.
  void release_terminal_ends() {
    commands.reset();
    emulator.reset();
    master.reset();
    writer_queue.reset();
  }

  void broadcast(const TerminalEvent& event) { broadcast_event(stop_signal, subscribers, event); }
};

// Answers a request without waiting (its channel has one free slot); a
// requester that has gone is ignored.
template <class T, class V>
void reply(const ReplySender<T>& to, V&& value) {
  Result<T> answer(std::forward<V>(value));
  (void)to.try_send(std::move(answer));
}

inline void reply_ok(const ReplySender<void>& to) { reply(to, Result<void>()); }

}  // namespace brindlex
