// Starting a program on the slave of a pseudo-terminal.
//
// spawn_command is called by whichever thread creates a terminal; it forks,
// and the child makes itself a session leader with the slave as its
// controlling terminal and standard streams, default dispositions for
// SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGALRM, an empty signal
// mask and no descriptor above 2, changes directory and executes the
// program. Everything the child needs (arguments, environment, resolved
// program path, working directory) is prepared before the fork, because
// between fork and exec only async-signal-safe calls are allowed in a
// threaded process. A failure in the child before or at exec comes back to
// the parent as an error value, not as a child that exits 127.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pty/child.h"
#include "pty/pty_pair.h"

namespace brindlex {

struct EnvEntry {
  std::string name;
  std::string value;
};

struct CommandSpec {
  std::string program;            // argument 0, exactly as given
  std::vector<std::string> args;  // the arguments after it
  // Always given; used when it names an existing directory, else the home
  // directory.
  std::string cwd;
  // Applied in order over the daemon's environment (with SHELL filled in
  // when missing); a later entry overrides an earlier one of the same name.
  std::vector<EnvEntry> env;
  bool controlling_tty = true;
};

// Fails with the program-resolution texts ("Unable to spawn {program}
// because ..."), "failed to resolve home dir", a refusal of input the
// system cannot carry (NUL bytes, bad variable names), or the child's
// failed step with its errno.
Result<Child> spawn_command(SlavePty& slave, const CommandSpec& spec);

}  // namespace brindlex
