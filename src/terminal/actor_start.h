// ActorStart: everything a terminal's actor thread is started with. Built by
// spawn_terminal, consumed by run_terminal_actor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/poison_lock.h"
#include "protocol/terminal_info.h"
#include "pty/pty_pair.h"
#include "terminal/actor_message.h"

namespace brindlex {

using SharedTerminalInfo = std::shared_ptr<PoisonRwLock<TerminalInfo>>;

struct ReadySignal {};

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

}  // namespace brindlex
