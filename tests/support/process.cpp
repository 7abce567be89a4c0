/*
 * Starts a child through posix_spawn, then collects its output and notices its end in one poll
 * loop, so that writing to it, reading from it and waiting for it never block each other. start
 * wires the streams and leaves the test's ends nonblocking, which the reading code depends on. The
 * wait functions go through wait_until, which calls pump until a condition holds; write_input
 * calls pump too while the child takes no bytes. pump appends to output_ and error_, and exit_ is
 * set once, when the child is reaped. From then on pid_ must not be signalled or waited for.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/strings.h"

extern char** environ;

namespace brindlex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Without pidfds the child's end is looked for this often.
constexpr std::chrono::milliseconds exit_look_interval{10};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC keeps these descriptors out of other programs started meanwhile. A stray copy of a
// write end would hold back end of file. The copies dup2 makes for the child do not carry the
// flag.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("pipe2", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Works on a copy, so the test's own environment stays as it is. Changes apply in order and the
// last one wins: "A=1" then "A" leaves no A, while "A=" leaves an empty one. Removing the old
// entry first avoids duplicate names.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into `texts`, so
// that vector must outlive the call and stay unchanged until then.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// An exit with 3 gives {3, 0}, an end by SIGKILL gives {-1, 9}.
ProcessExit exit_of(int status) {
  if (WIFSIGNALED(status)) return ProcessExit{-1, WTERMSIG(status)};
  return ProcessExit{WEXITSTATUS(status), 0};
}

// Rounds up, so that 0.4 ms left becomes 1 and not 0, which would make the caller spin until the
// deadline. A deadline already past gives 0, because a negative timeout makes poll wait forever.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what `fd` has now; false at its end (end of file, or EIO from a
// master whose terminal is gone).
bool read_available(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (sink != nullptr) sink->append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means the stream is open but empty for now, which is only reported because the
    // descriptor is nonblocking.
    return got < 0 && errno == EAGAIN;
  }
}

}  // namespace

std::string brindlex_pty_executable() { return BRINDLEX_PTY_EXECUTABLE; }

Result<BackgroundProcess> BackgroundProcess::start(const std::string& program, const ProgramOptions& options,
                                                   Streams streams) {
  BackgroundProcess process;
  process.kind_ = streams;
  int child_streams[3] = {-1, -1, -1};
  // These hold the child's ends and close when start returns. If the test kept a write end open,
  // it would never see end of file on that pipe.
  Pipe in, out, err;
  if (streams == Streams::Pipes) {
    Result<Pipe> made = make_pipe();
    if (!made) return fail(std::move(made.error()));
    in = std::move(*made);
    child_streams[0] = in.read.get();
    process.input_ = std::move(in.write);
  } else {
    Result<PtyPair> pair = open_pty(PtySize{24, 80});
    if (!pair) return fail(std::move(pair.error()));
    if (::tcgetattr(pair->slave.fd(), &process.attributes_at_start_) != 0) return fail_errno("tcgetattr", errno);
    process.terminal_ = std::move(*pair);
    set_nonblocking(process.terminal_->master.fd());
    // All three start on the slave; for TerminalInput the next block points 1 and 2 at pipes
    // instead.
    for (int& fd : child_streams) fd = process.terminal_->slave.fd();
  }
  if (streams != Streams::Terminal) {
    Result<Pipe> made_out = make_pipe();
    if (!made_out) return fail(std::move(made_out.error()));
    out = std::move(*made_out);
    child_streams[1] = out.write.get();
    process.output_fd_ = std::move(out.read);
    if (options.error_stream < 0) {
      Result<Pipe> made_err = make_pipe();
      if (!made_err) return fail(std::move(made_err.error()));
      err = std::move(*made_err);
      child_streams[2] = err.write.get();
      process.error_fd_ = std::move(err.read);
    }
  }
  // Comes last so that it also replaces the terminal as standard error.
  if (options.error_stream >= 0) child_streams[2] = options.error_stream;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int target = 0; target < 3; ++target) {
    if (std::ranges::find(options.closed_streams, target) != options.closed_streams.end()) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else {
      posix_spawn_file_actions_adddup2(&actions, child_streams[target], target);
    }
  }
  // File actions run in the order they were added. This one must follow the dup2 calls, whose
  // sources may be 3 or above.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The test ignores SIGPIPE (see write_input); its children start with the
  // default, as from a shell.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{options.argv0.value_or(program)};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  int rc =
      ::posix_spawn(&process.pid_, program.c_str(), &actions, &attributes, argv_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(Error::from_errno(rc).context(cat("failed to start ", program)));

  // If this fails, pidfd_ stays empty and pump looks for the child's end at short intervals
  // instead.
  process.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, process.pid_, 0)));
  // O_NONBLOCK belongs to the open file description, and the two ends of a pipe have separate
  // ones, so the child's ends still block as usual.
  for (UniqueFd* fd : {&process.input_, &process.output_fd_, &process.error_fd_}) {
    if (*fd) set_nonblocking(fd->get());
  }
  return Result<BackgroundProcess>(std::move(process));
}

// pid_ becomes 0 in the source, so that its destructor does not kill the child that now belongs to
// this object.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : kind_(other.kind_),
      pid_(std::exchange(other.pid_, 0)),
      exit_(other.exit_),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_fd_(std::move(other.output_fd_)),
      error_fd_(std::move(other.error_fd_)),
      terminal_(std::move(other.terminal_)),
      attributes_at_start_(other.attributes_at_start_),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {
  // A moved-from optional still counts as holding a value, so it is emptied here.
  other.terminal_.reset();
}

BackgroundProcess::~BackgroundProcess() {
  // A reaped child's pid may already belong to another process, and kill with pid 0 would hit the
  // test's own process group.
  if (pid_ <= 0 || exit_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<void> BackgroundProcess::write_input(std::string_view bytes) {
  // A child that has closed its input makes the write fail with EPIPE
  // instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = terminal_ ? terminal_->master.fd() : input_.get();
  if (fd < 0) return fail("standard input is closed");
  const auto deadline = Clock::now() + process_deadline;
  // A write may take only part of the bytes; the rest is tried again after pump. Since pump also
  // reads, a child stuck on a full output pipe gets going and can return to its input. A false
  // from pump ends the loop only at the deadline, as it may also mean that the child has ended.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
      return fail_errno("failed to write to the child", errno);
    } else if (!pump(deadline, fd) && Clock::now() >= deadline) {
      return fail("timed out writing to the child");
    }
  }
  return {};
}

void BackgroundProcess::close_input() {
  input_.reset();
  // terminal_ itself stays, and with it the slave; streams() skips the closed master by its
  // negative descriptor.
  if (terminal_) terminal_->master = MasterPty();
}

void BackgroundProcess::close_output() { output_fd_.reset(); }

std::vector<BackgroundProcess::Stream> BackgroundProcess::streams() {
  std::vector<Stream> list;
  if (terminal_ && terminal_->master.fd() >= 0) {
    // With TerminalInput the master carries only what the terminal itself shows, such as echo. It
    // is read so that it cannot fill up, but kept out of output_.
    list.push_back({terminal_->master.fd(), kind_ == Streams::Terminal ? &output_ : nullptr});
  }
  if (output_fd_) list.push_back({output_fd_.get(), &output_});
  if (error_fd_) list.push_back({error_fd_.get(), &error_});
  return list;
}

// Never waits: WNOHANG gives 0 while the child runs. exit_ is checked first because a child can be
// reaped only once.
bool BackgroundProcess::reap() {
  if (exit_) return true;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped != pid_) return false;
  exit_ = exit_of(status);
  return true;
}

void BackgroundProcess::drain() {
  for (const Stream& stream : streams()) (void)read_available(stream.fd, stream.sink);
}

bool BackgroundProcess::pump(Clock::time_point deadline, int writable) {
  if (exit_) {
    // What the child wrote is all there; nothing more will come.
    drain();
    return false;
  }
  std::vector<Stream> list = streams();
  std::vector<pollfd> fds;
  // The streams go in first, so that fds[i] belongs to list[i] below. The pidfd and `writable`
  // only wake the poll and their results are not looked at.
  for (const Stream& stream : list) fds.push_back({stream.fd, POLLIN, 0});
  if (pidfd_) fds.push_back({pidfd_.get(), POLLIN, 0});
  if (writable >= 0) fds.push_back({writable, POLLOUT, 0});
  int timeout = poll_timeout(deadline);
  // With 5000 ms left and no pidfd, the poll lasts 10 ms at most, since nothing else would wake it
  // for the end of a silent child.
  if (!pidfd_) timeout = std::min(timeout, static_cast<int>(exit_look_interval.count()));
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready < 0 && errno != EINTR) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (!read_available(list[i].fd, list[i].sink)) {
      // An ended pipe stays ready for good; left open, it would make each later poll return at
      // once.
      if (list[i].fd == output_fd_.get()) output_fd_.reset();
      if (list[i].fd == error_fd_.get()) error_fd_.reset();
    }
  }
  // The child may have written between the read above and its end, so one more read after reaping
  // collects the rest.
  if (reap()) drain();
  return Clock::now() < deadline;
}

bool BackgroundProcess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!done()) {
    // Asks once more, because the pump that returned false may have read the very bytes awaited,
    // or reaped the child.
    if (!pump(until)) return done();
  }
  return true;
}

bool BackgroundProcess::wait_for_output(const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds deadline) {
  return wait_until([&] { return done(output_); }, deadline);
}

bool BackgroundProcess::wait_for_output(std::string_view needle, std::chrono::milliseconds deadline) {
  // Searches everything read since the start, so a needle that was already seen matches at once
  // without waiting.
  return wait_until([&] { return output_.find(needle) != std::string::npos; }, deadline);
}

bool BackgroundProcess::wait_for_error(std::string_view needle, std::chrono::milliseconds deadline) {
  return wait_until([&] { return error_.find(needle) != std::string::npos; }, deadline);
}

std::optional<ProcessExit> BackgroundProcess::wait_exit(std::chrono::milliseconds deadline) {
  wait_until([&] { return exit_.has_value(); }, deadline);
  return exit_;
}

Result<termios> BackgroundProcess::terminal_attributes() const {
  if (!terminal_) return fail("the child has no terminal");
  termios attributes{};
  if (::tcgetattr(terminal_->slave.fd(), &attributes) != 0) return fail_errno("tcgetattr", errno);
  return attributes;
}

ProgramRun run_program(const std::string& program, const ProgramOptions& options, std::string_view input,
                       std::chrono::milliseconds deadline) {
  ProgramRun run;
  Result<BackgroundProcess> process = BackgroundProcess::start(program, options, Streams::Pipes);
  if (!process) {
    // A failed start leaves exit empty, as a passed deadline does; only the message in err tells
    // them apart.
    run.err = process.error().to_string();
    return run;
  }
  // A child that does not read its input is not waited on for it.
  (void)process->write_input(input);
  process->close_input();
  run.exit = process->wait_exit(deadline);
  // The texts are copied before `process` goes, whose destructor kills a child that outlasted the
  // deadline.
  run.out = process->output();
  run.err = process->error();
  return run;
}

ProcessWatch::ProcessWatch(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}

// Signals through the pidfd and does not wait afterwards, as only a parent can reap the process.
ProcessWatch::~ProcessWatch() {
  if (watching() && !ended_within(std::chrono::milliseconds(0))) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
  }
}

// A pidfd becomes readable when its process ends. False also comes back when nothing is watched,
// so it does not prove that the process runs; watching() tells the two apart.
bool ProcessWatch::ended_within(std::chrono::milliseconds timeout) const {
  if (!watching()) return false;
  const auto deadline = Clock::now() + timeout;
  pollfd ended{pidfd_.get(), POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&ended, 1, poll_timeout(deadline))) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace brindlex::testing
