#include "client/cli.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "base/debug_text.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "client/client.h"
#include "client/commands.h"
#include "client/decimal.h"
#include "client/fixture.h"
#include "client/playground.h"
#include "client/std_streams.h"
#include "protocol/registration.h"
#include "runtime/runtime_dir.h"

namespace brindlex {

namespace {

constexpr std::string_view usage_text =
    "usage: brindlex-pty [play|status|list|watch ID|stop|daemon] --name NAME [--runtime-dir DIR]\n"
    "       brindlex-pty --version\n"
    "  NAME selects DIR/NAME; DIR defaults to ${XDG_STATE_HOME:-~/.local/state}/brindlex/pty\n";

// Puts the null device on each of 0, 1 and 2 that is closed, so that no
// socket or file opened later takes that number and gets what is meant for
// the stream (or gives what is read from it). Each open takes the lowest
// free number, which is the closed one, the lower ones being open by then.
// False when the null device cannot be opened there.
bool open_null_onto_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    UniqueFd null(::open("/dev/null", O_RDWR));
    if (null.get() != fd) return false;
    (void)null.release();  // the stream's own from now on
  }
  return true;
}

Result<void> check_utf8_argument(const std::vector<std::string>& args, std::size_t index) {
  if (is_valid_utf8(args[index])) return {};
  return fail(cat("argument ", index, " is not valid UTF-8: ", debug_quoted(args[index])));
}

// Where the value of the option `arg` goes; null when `arg` is no option.
std::optional<std::string>* option_value(CommandLine& line, const std::string& arg) {
  if (arg == "--name") return &line.name;
  if (arg == "--runtime-dir") return &line.runtime_dir;
  return nullptr;
}

Result<void> print_usage() { return write_stdout(usage_text); }

Result<void> print_version() {
  return write_stdout(cat("brindlex-pty ", program_version, " (protocol ", protocol_version, ")\n"));
}

// Every command on a daemon: the runtime directory, then the command.
template <class Command>
Result<void> run_on_runtime_dir(const CommandLine& line, Command command) {
  ASSIGN_OR_RETURN(std::string runtime_dir, runtime_dir_from_options(line.name, line.runtime_dir));
  return command(runtime_dir);
}

Result<void> play(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(ServiceHandle handle, spawn_and_own_daemon(runtime_dir));
  return run_playground(std::move(handle));
}

Result<void> list(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(ServiceHandle handle, verify_service(runtime_dir));
  return print_terminal_list(handle);
}

Result<void> run_watch(const CommandLine& line) {
  if (line.positionals.empty()) return fail("usage: brindlex-pty watch TERMINAL_ID --name NAME");
  // Unlike the playground, watch takes the id as typed, untrimmed.
  Result<std::uint64_t> id = parse_decimal<std::uint64_t>(line.positionals.front());
  if (!id) return fail(expected_terminal_id_error(std::move(id.error())));
  return run_on_runtime_dir(line,
                            [id = *id](const std::string& runtime_dir) { return watch_terminal(runtime_dir, id); });
}

Result<void> run_daemon_command(const CommandLine& line, DaemonMain daemon_main) {
  if (!line.positionals.empty()) return fail("usage: brindlex-pty daemon --name NAME [--runtime-dir DIR]");
  return run_on_runtime_dir(line, daemon_main);
}

}  // namespace

Result<CommandLine> read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    RETURN_IF_ERROR(check_utf8_argument(args, i));
    if (i == 0) continue;  // the program name
    if (i == 1) {
      line.command = args[i];
      continue;
    }
    std::optional<std::string>* option = option_value(line, args[i]);
    if (option == nullptr) {
      line.positionals.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) return fail(cat(args[i], " needs a value"));
    RETURN_IF_ERROR(check_utf8_argument(args, ++i));
    *option = args[i];
  }
  return line;
}

Result<std::string> runtime_dir_from_options(const std::optional<std::string>& name,
                                             const std::optional<std::string>& runtime_dir) {
  if (!name) return fail("--name is required; use `brindlex-pty help`");
  return resolve_runtime_dir(runtime_dir, *name);
}

Result<void> run_cli(const std::vector<std::string>& args, DaemonMain daemon_main) {
  ASSIGN_OR_RETURN(CommandLine line, read_command_line(args));
  if (!line.command) return print_usage();
  const std::string& word = *line.command;
  if (word == "help" || word == "-h" || word == "--help") return print_usage();
  if (word == "version" || word == "--version" || word == "-V") return print_version();
  if (word == "play") return run_on_runtime_dir(line, play);
  if (word == "status") return run_on_runtime_dir(line, print_status);
  if (word == "list") return run_on_runtime_dir(line, list);
  if (word == "watch") return run_watch(line);
  if (word == "stop") return run_on_runtime_dir(line, stop_service);
  if (word == "daemon") return run_daemon_command(line, daemon_main);
  if (word == "fixture") return run_fixture();
  return fail(cat("unknown command ", word, "; use `brindlex-pty help`"));
}

int cli_main(int argc, char** argv, DaemonMain daemon_main) {
  // First, before anything opens a descriptor. Without its streams the
  // process cannot run safely, and says nothing: a message could only go
  // where a stream should be.
  if (!open_null_onto_closed_standard_streams()) return 1;
  // A peer or pipe that has gone away is an ordinary error (EPIPE), in the
  // daemon and in the client alike.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  Result<void> outcome = run_cli(args, daemon_main);
  if (outcome) return 0;
  (void)write_stderr(cat("error: ", outcome.error().to_string(), "\n"));
  return 1;
}

}  // namespace brindlex
