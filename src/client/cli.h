// The program entry: every process, daemon or client, starts in cli_main,
// which reads the arguments, runs one command and turns its outcome into
// the exit status. Single-threaded, blocking I/O; results on standard
// output, diagnostics on standard error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlex {

inline constexpr std::string_view program_version = "0.4.0";

// What the arguments say: the command word, the last value of each option,
// and every other argument in order.
struct CommandLine {
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> runtime_dir;
  std::vector<std::string> positionals;
};

// `args` starts with the program name. Options count only after the command
// word; "--name" and "--runtime-dir" take the next argument whatever it is.
// Every argument must be valid UTF-8.
Result<CommandLine> read_command_line(const std::vector<std::string>& args);

// The runtime directory of `name` under `runtime_dir` (or the default
// base); without a name "--name is required; use `brindlex-pty help`".
Result<std::string> runtime_dir_from_options(const std::optional<std::string>& name,
                                             const std::optional<std::string>& runtime_dir);

// The daemon's main program for one runtime directory, which the `daemon`
// command runs. The program entry hands it in, so that the client library
// stands on the protocol alone and never includes the daemon.
using DaemonMain = Result<void> (*)(const std::string& runtime_dir);

// Reads the arguments and runs the command they name. What it prints on
// success is written when it returns; whatever it acquired is released.
Result<void> run_cli(const std::vector<std::string>& args, DaemonMain daemon_main);

// Opens the null device onto each standard descriptor that is closed (or
// returns 1 at once when it cannot), ignores SIGPIPE, runs run_cli and
// returns the exit status: 0, or 1 after "error: {error}" on standard error.
int cli_main(int argc, char** argv, DaemonMain daemon_main);

}  // namespace brindlex
