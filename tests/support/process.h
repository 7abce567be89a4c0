// Test support: running a program (the built brindlex-pty above all) as a
// child of the test, with its standard streams on pipes or on a fresh
// pseudo-terminal, and watching what it writes with deadlines.
//
// run_program runs a child to its end and returns everything it wrote.
// BackgroundProcess keeps one running while the test talks to it; its
// output is read only while a wait_* call runs, so a test that lets a child
// write a lot must wait for it. A BackgroundProcess kills and reaps a child
// that is still running when it goes. One thread uses a BackgroundProcess.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pty/pty_pair.h"

namespace brindlex::testing {

// Generous: several builds share the machine.
inline constexpr std::chrono::milliseconds process_deadline{20000};

// What ThreadSanitizer's build prints at a forced exit (_exit) of a process
// that leaves threads unjoined: a report of each such thread as leaked, as
// a regular expression that also matches nothing at all, and no report of
// another kind.
inline constexpr char thread_leak_reports[] =
    "((={18}\nWARNING: ThreadSanitizer: thread leak ([^=]|=[^=])*={18}\n)+"
    "ThreadSanitizer: reported [0-9]+ warnings\n)?";

// The path of the built executable (given to every test program by the
// build).
std::string brindlex_pty_executable();

struct ProgramOptions {
  std::vector<std::string> args;     // after the program name
  std::optional<std::string> argv0;  // the program name the child sees; the path when absent
  // Changes to the test's environment, in order: "NAME=value" sets, "NAME"
  // alone removes.
  std::vector<std::string> env;
  std::string cwd;  // empty: the test's own
  // Standard descriptors (0, 1, 2) the child starts without, as after the
  // shell's `<&-`; the test's end of that stream then sees nothing.
  std::vector<int> closed_streams;
  // A descriptor of the test's to be the child's standard error in place of
  // the stream the test reads (error() then stays empty); -1 for none.
  int error_stream = -1;
};

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // 0 when it exited
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// "exit code 1", "signal 9": how a test failure shows it.
inline void PrintTo(const ProcessExit& exit, std::ostream* out) {
  if (exit.signal != 0) {
    *out << "signal " << exit.signal;
  } else {
    *out << "exit code " << exit.code;
  }
}

struct ProgramRun {
  std::string out;
  std::string err;
  std::optional<ProcessExit> exit;  // none when the deadline passed (the child was killed)
};

// Runs `program` with `input` on its standard input (closed after it) until
// it ends or the deadline passes.
ProgramRun run_program(const std::string& program, const ProgramOptions& options, std::string_view input = {},
                       std::chrono::milliseconds deadline = process_deadline);

// A process that is no child of the test (a daemon's terminal child),
// watched through a pidfd opened while it surely runs, so that neither the
// watch nor the kill can reach a process that got its pid later. One still
// running when the watch goes is killed.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid);
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  bool watching() const { return pidfd_.valid(); }
  // Whether it has ended (a zombie that nobody reaps counts) within
  // `timeout`.
  bool ended_within(std::chrono::milliseconds timeout) const;

 private:
  UniqueFd pidfd_;
};

enum class Streams {
  Pipes,          // standard input, output and error each on a pipe
  Terminal,       // all three on the slave of a new pseudo-terminal; output() is what the terminal shows
  TerminalInput,  // standard input on the terminal, standard output and error on pipes
};

class BackgroundProcess {
 public:
  // The child runs in a session of its own; the terminal is its standard
  // streams, not its controlling terminal.
  static Result<BackgroundProcess> start(const std::string& program, const ProgramOptions& options, Streams streams);

  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }

  // To standard input: its pipe, or the terminal's master (as if typed).
  Result<void> write_input(std::string_view bytes);
  // Ends standard input: the pipe's end of file, or the terminal hangs up
  // (the master is closed; nothing more can be read from it).
  void close_input();
  // Closes the test's end of the standard output pipe, so the child's
  // next write to it fails with EPIPE.
  void close_output();

  // Reads what the child writes until `done` holds for output() (or
  // error()), the streams end or the deadline passes; whether `done` held.
  bool wait_for_output(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds deadline = process_deadline);
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds deadline = process_deadline);
  bool wait_for_error(std::string_view needle, std::chrono::milliseconds deadline = process_deadline);

  // Waits for the child to end, reading its output meanwhile; none when the
  // deadline passed first (the child is left running).
  std::optional<ProcessExit> wait_exit(std::chrono::milliseconds deadline = process_deadline);

  const std::string& output() const { return output_; }
  const std::string& error() const { return error_; }

  // Terminal streams: the slave's attributes right before the child
  // started, and now (the test keeps the slave open for this).
  const termios& terminal_attributes_at_start() const { return attributes_at_start_; }
  Result<termios> terminal_attributes() const;

 private:
  struct Stream {
    int fd;
    std::string* sink;  // null: read and dropped
  };

  BackgroundProcess() = default;

  std::vector<Stream> streams();
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);
  // Waits at most until `deadline` for output, the child's end or (when
  // given) `writable` to take bytes, and reads what is there; false when
  // the deadline passed or nothing more will come.
  bool pump(std::chrono::steady_clock::time_point deadline, int writable = -1);
  // Reads what is there now without waiting.
  void drain();
  bool reap();

  Streams kind_ = Streams::Pipes;
  pid_t pid_ = 0;
  std::optional<ProcessExit> exit_;
  UniqueFd pidfd_;
  UniqueFd input_;      // pipe write end (Pipes)
  UniqueFd output_fd_;  // pipe read ends (Pipes, TerminalInput)
  UniqueFd error_fd_;
  std::optional<PtyPair> terminal_;  // the test keeps both ends
  termios attributes_at_start_{};
  std::string output_;
  std::string error_;
};

}  // namespace brindlex::testing
