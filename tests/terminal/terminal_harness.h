// Helpers for the tests of terminal start-up, stop and the registry: waits
// with deadlines and the requests the tests create terminals with.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "protocol/terminal_info.h"
#include "terminal/actor_message.h"
#include "terminal/spawn_terminal.h"

namespace brindlex::testing {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes; whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// The next message on `commands`, or none when `timeout` passes first.
inline std::optional<ActorMessage> next_message(const Receiver<ActorMessage>& commands,
                                                std::chrono::milliseconds timeout = 10s) {
  auto message = commands.recv_until(Clock::now() + timeout);
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace brindlex::testing

namespace brindlex::testing {

inline TerminalCreate shell_command(std::string script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", std::move(script)};
  request.cols = cols;
  request.rows = rows;
  return request;
}

inline TerminalCreate program_command(std::string program, std::vector<std::string> args = {}) {
  TerminalCreate request;
  request.program = std::move(program);
  request.args = std::move(args);
  request.cols = 80;
  request.rows = 24;
  return request;
}

inline bool has_finished(const TerminalInfo& info) {
  return !std::holds_alternative<lifecycle::Running>(info.lifecycle);
}

// Whether `signal` fires within `timeout`.
inline bool fires_within(const SignalReceiver& signal, std::chrono::milliseconds timeout) {
  Select select;
  select.add_recv(signal);
  return select.wait_until(Clock::now() + timeout).has_value();
}

}  // namespace brindlex::testing
