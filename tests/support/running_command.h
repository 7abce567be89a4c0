// A child started on a fresh pseudo-terminal, as the terminal engine starts
// one, with its output read against a deadline. A RunningCommand kills and
// reaps its child when it goes. For one test thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pty/command.h"
#include "pty/pty_pair.h"

namespace brindlex::testing {

inline constexpr auto read_deadline = std::chrono::seconds(10);

inline CommandSpec shell_command(std::string script) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

struct RunningCommand {
  MasterPty master;
  PtyReader reader;
  Child child;
  ChildKiller killer;
  std::string output;

  RunningCommand() = default;
  RunningCommand(RunningCommand&&) = default;
  ~RunningCommand() {
    if (killer.pid() > 0) {
      (void)killer.kill();
      (void)child.wait();
    }
  }

  // Appends what the child writes until `needle` shows up, the terminal
  // closes or the deadline passes; whether `needle` showed up.
  bool read_until(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + read_deadline;
    while (output.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Everything until the terminal closes (EIO once the child is gone).
  std::string read_to_end() {
    auto deadline = std::chrono::steady_clock::now() + read_deadline;
    while (read_some(deadline)) {
    }
    return output;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The poll keeps the deadline; the read after it finds output or the
    // end waiting.
    pollfd p{reader.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    Result<std::size_t> n = reader.read(buffer);
    if (!n || *n == 0) return false;
    output.append(buffer, *n);
    return true;
  }
};

// Opens a pair, starts `spec` on it and releases the slave, as the service
// does. Failures come back as the spawn's error.
inline Result<RunningCommand> start_command(const CommandSpec& spec, PtySize size = {24, 80}) {
  Result<PtyPair> pair = open_pty(size);
  if (!pair) return fail(std::move(pair.error()));
  Result<Child> child = spawn_command(pair->slave, spec);
  if (!child) return fail(std::move(child.error()));
  pair->slave.release();
  RunningCommand running;
  Result<PtyReader> reader = pair->master.clone_reader();
  if (!reader) return fail(std::move(reader.error()));
  running.reader = std::move(*reader);
  running.master = std::move(pair->master);
  running.killer = child->killer();
  running.child = std::move(*child);
  return running;
}

// Starts `script` in sh and waits until it has printed "ready", after which
// it is doing what the script says next.
inline Result<RunningCommand> start_ready(std::string script) {
  Result<RunningCommand> run = start_command(shell_command(std::move(script)));
  if (run && !run->read_until("ready\r\n")) return fail("the script never printed ready: " + run->output);
  return run;
}

}  // namespace brindlex::testing
