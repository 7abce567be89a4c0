#include "daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/file_system.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unix_socket.h"
#include "daemon/cleanup.h"
#include "daemon/connection.h"
#include "daemon/sweep.h"
#include "protocol/registration.h"
#include "registry/terminal_registry.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"

namespace brindlex {

namespace {

// --- start-up steps

Result<void> change_mode(const std::string& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

// With every missing parent, 0777 before the umask.
Result<void> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(Error::from_errno(error.value()));
  return {};
}

// Whether a step on the runtime directory failed because the directory
// went away after it was made.
bool directory_went_away(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// One attempt of claim_runtime_dir: the locked lock file, or none when the
// directory or its lock file went away meanwhile. A stopping daemon unlinks
// its lock file and may take the directory along, as may a sweep.
Result<std::optional<UniqueFd>> try_claim_runtime_dir(const std::string& runtime_dir, const std::string& path,
                                                      const ClaimHook& after_step) {
  using Claimed = std::optional<UniqueFd>;
  const auto at = [&](ClaimStep step) {
    if (after_step) after_step(step);
  };
  RETURN_IF_ERROR(create_directories(runtime_dir));
  at(ClaimStep::DirectoryMade);
  if (Result<void> made_private = change_mode(runtime_dir, 0700); !made_private) {
    if (directory_went_away(made_private.error().os_error().value_or(0))) return Claimed();
    return fail(std::move(made_private.error()));
  }
  at(ClaimStep::ModeSet);
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) {
    if (directory_went_away(errno)) return Claimed();
    return fail(Error::from_errno(errno));
  }
  at(ClaimStep::LockFileOpened);
  // Its name check finds a directory gone as a lock file replaced.
  return lock_opened_service_file(std::move(file), path);
}

// Sets the mode of the file open as `opened`, an O_PATH descriptor, on
// which fchmod fails (EBADF) and glibc's fchmodat refuses AT_EMPTY_PATH:
// through the descriptor's entry in /proc/self/fd, which leads to that
// very file.
Result<void> change_mode_of_opened(const UniqueFd& opened, mode_t mode) {
  ASSIGN_OR_RETURN(std::string path, proc_fd_path(opened.get()));
  return change_mode(path, mode);
}

// The per-user socket directory, made if missing, and accepted only as a
// real directory (not a link to one) of the effective user; then private.
// The checks and the mode change go through one descriptor opened without
// following a link, so nothing swapped in between them is changed instead.
// It is an O_PATH descriptor, which needs no permission on the directory
// itself: a directory of the user's that the user cannot read or search
// (mode 0300, 0000) is still made 0700.
Result<std::string> prepare_socket_dir() {
  ASSIGN_OR_RETURN(std::string dir, socket_dir());
  RETURN_IF_ERROR(create_directories(dir));
  UniqueFd opened(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(cat("PTY socket directory is not a real directory: ", dir));
    return fail(Error::from_errno(errno));
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return fail(Error::from_errno(errno));
  const uid_t euid = ::geteuid();
  if (status.st_uid != euid) {
    return fail(cat("PTY socket directory ", dir, " is owned by uid ", status.st_uid, ", expected ", euid));
  }
  RETURN_IF_ERROR(change_mode_of_opened(opened, 0700), cat("failed to set the mode of PTY socket directory ", dir));
  return dir;
}

// Whatever a daemon that died left at the socket path. stat follows links,
// so a dangling link stays, and the bind then fails on it.
Result<void> remove_left_over_socket(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

// The listening socket, private to the user, and the identity of its file.
struct BoundSocket {
  UniqueFd listener;
  SocketIdentity identity;
};

Result<BoundSocket> bind_private_socket(const std::string& canonical_runtime_dir) {
  ASSIGN_OR_RETURN(std::string dir, prepare_socket_dir());
  ASSIGN_OR_RETURN(std::string path, socket_path_for(dir, canonical_runtime_dir));
  RETURN_IF_ERROR(remove_left_over_socket(path));
  ASSIGN_OR_RETURN(UniqueFd listener, bind_listener(path));
  RETURN_IF_ERROR(change_mode(path, 0600), cat("failed to set the mode of PTY socket ", path));
  ASSIGN_OR_RETURN(SocketIdentity identity, stat_socket_identity(path));
  return BoundSocket{std::move(listener), std::move(identity)};
}

// The sweep on a thread of its own. Should no thread be had, it runs here
// before the main loop: the owner claim's 5 s are not counting yet.
NamedThread start_sweep(const std::string& runtime_dir) {
  Result<NamedThread> sweep = NamedThread::start("", [runtime_dir] { sweep_stale_runtime_dirs(runtime_dir); });
  if (sweep) return std::move(*sweep);
  sweep_stale_runtime_dirs(runtime_dir);
  return NamedThread();
}

// --- the main loop

// What run_daemon hands to the main loop.
struct DaemonContext {
  Registration registration;
  CleanupGuard cleanup;
  NamedThread sweep;
  UniqueFd service_lock;  // holds the lock while open
};

// A connection the loop still knows.
struct ConnectionEntry {
  std::shared_ptr<std::atomic<bool>> done;  // set by the thread when its work is over
  NamedThread thread;
  // Kept only to shut the connection down at stop, which ends a read that
  // blocks on the thread's own descriptor of the same socket.
  UniqueFd duplicate;
};

void connection_thread_main(UniqueFd connection, TerminalRegistry& registry, const Registration& registration,
                            OwnershipShared& shared, std::atomic<bool>& done) {
  // Also when the handler ends by failing, so that the loop reaps the
  // thread either way.
  struct MarkDone {
    std::atomic<bool>& done;
    OwnershipShared& shared;
    ~MarkDone() {
      done.store(true);
      wake_server(shared);
    }
  } mark_done{done, shared};
  Result<void> served = handle_connection(std::move(connection), registry, registration, shared);
  if (!served) print_error_line(cat("brindlex-pty request failed: ", served.error().to_string()));
}

// Close-on-exec, on the lowest free number not below 3, so that it never
// lands on a standard stream.
Result<UniqueFd> duplicate_above_standard_streams(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(Error::from_errno(errno));
  return UniqueFd(copy);
}

enum class AcceptStep { Accepted, NextAttempt, StopForPass };

class AcceptLoop {
 public:
  AcceptLoop(DaemonContext context, UniqueFd listener, std::shared_ptr<OwnershipShared> shared)
      : context_(std::move(context)),
        listener_(std::move(listener)),
        shared_(std::move(shared)),
        registration_(context_.registration),
        registry_(std::make_shared<TerminalRegistry>(default_terminal_output_budget)) {}

  // Passes until a shutdown reason arises: success when the daemon is told
  // to stop or has no owner any more, else the loop's error.
  Result<void> serve();
  // The ordered shutdown; the loop's error when it had one, else the
  // result of removing "service.json".
  Result<void> shut_down(Result<void> loop_result);

 private:
  void reap_finished();
  Result<void> accept_connections();
  Result<AcceptStep> accept_one();
  Result<AcceptStep> judge_accept_failure(int errnum);
  void start_connection_thread(UniqueFd connection, UniqueFd duplicate);
  Result<void> poll_once(std::optional<MonotonicClock::time_point> deadline);

  DaemonContext context_;
  UniqueFd listener_;
  std::shared_ptr<OwnershipShared> shared_;
  const Registration registration_;
  std::shared_ptr<TerminalRegistry> registry_;
  std::vector<ConnectionEntry> entries_;  // in accept order
  Snapshot previous_;
  std::optional<MonotonicClock::time_point> pause_end_;
  bool listener_ready_ = false;
  bool timed_out_ = false;
};

Result<void> AcceptLoop::serve() {
  for (;;) {
    ASSIGN_OR_RETURN(OwnershipPass pass, observe_ownership(*shared_, MonotonicClock::now()));
    if (std::optional<std::string> line = missed_wake_line(pass, previous_, timed_out_)) print_error_line(*line);
    previous_ = pass.after;
    if (pass.shut_down()) return {};
    reap_finished();
    if (listener_ready_) {
      RETURN_IF_ERROR(accept_connections());
    }
    RETURN_IF_ERROR(poll_once(pass.after.deadline));
  }
}

void AcceptLoop::reap_finished() {
  std::vector<ConnectionEntry> live;
  live.reserve(entries_.size());
  for (ConnectionEntry& entry : entries_) {
    if (!entry.done->load()) {
      live.push_back(std::move(entry));
      continue;
    }
    entry.duplicate.reset();
    (void)entry.thread.join();  // an abnormal end changes nothing here
  }
  entries_ = std::move(live);
}

// A flood of connections cannot keep the loop from its deadlines: at most
// accepts_per_pass in one pass.
Result<void> AcceptLoop::accept_connections() {
  for (int attempt = 0; attempt < accepts_per_pass; ++attempt) {
    ASSIGN_OR_RETURN(AcceptStep step, accept_one());
    if (step == AcceptStep::StopForPass) break;
  }
  return {};
}

Result<AcceptStep> AcceptLoop::accept_one() {
  int fd = -1;
  do {
    fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return judge_accept_failure(errno);
  UniqueFd connection(fd);
  Result<UniqueFd> duplicate = [&]() -> Result<UniqueFd> {
    RETURN_IF_ERROR(set_blocking(connection.get(), true));
    return duplicate_above_standard_streams(connection.get());
  }();
  if (!duplicate) {
    connection.reset();
    return judge_accept_failure(duplicate.error().os_error().value_or(EIO));
  }
  start_connection_thread(std::move(connection), std::move(*duplicate));
  return AcceptStep::Accepted;
}

// Running out of descriptors or memory is not fatal: accepting rests for
// accept_pause while the wake socket alone is polled, so that ownership
// changes are still served.
Result<AcceptStep> AcceptLoop::judge_accept_failure(int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) return AcceptStep::StopForPass;
  if (errnum == ECONNABORTED || errnum == EINTR) return AcceptStep::NextAttempt;
  if (errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == ENOBUFS) {
    print_error_line(cat("brindlex-pty accept paused: ", Error::from_errno(errnum).to_string()));
    pause_end_ = MonotonicClock::now() + accept_pause;
    return AcceptStep::StopForPass;
  }
  return fail(Error::from_errno(errnum));
}

void AcceptLoop::start_connection_thread(UniqueFd connection, UniqueFd duplicate) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  Result<NamedThread> thread = NamedThread::start(
      "", [connection = std::move(connection), registry = registry_, registration = registration_, shared = shared_,
           done]() mutable { connection_thread_main(std::move(connection), *registry, registration, *shared, *done); });
  if (!thread) {
    // The body, and with it the connection, is gone already; the duplicate
    // goes with this scope. The other connections are served on.
    print_error_line(
        cat("brindlex-pty request failed: failed to start connection thread: ", thread.error().chain().back()));
    return;
  }
  entries_.push_back(ConnectionEntry{std::move(done), std::move(*thread), std::move(duplicate)});
}

Result<void> AcceptLoop::poll_once(std::optional<MonotonicClock::time_point> deadline) {
  const MonotonicClock::time_point now = MonotonicClock::now();
  if (pause_end_ && *pause_end_ <= now) pause_end_.reset();
  const int timeout = poll_timeout_millis(now, deadline, pause_end_);
  pollfd fds[2] = {{shared_->wake.read_end.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
  const nfds_t count = pause_end_ ? 1 : 2;
  listener_ready_ = false;
  const int ready = ::poll(fds, count, timeout);
  if (ready < 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
    timed_out_ = false;
    return {};
  }
  if (ready == 0) {
    timed_out_ = true;
    return {};
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents & POLLNVAL) return fail("poll reported a closed descriptor");
  }
  if (fds[0].revents & (POLLERR | POLLHUP)) return fail("wake channel failed");
  listener_ready_ = count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  timed_out_ = false;
  return {};
}

Result<void> AcceptLoop::shut_down(Result<void> loop_result) {
  request_stop(*shared_);
  listener_.reset();
  for (ConnectionEntry& entry : entries_) (void)::shutdown(entry.duplicate.get(), SHUT_RDWR);

  // Declared before the channel, so that a shutdown ending by failing
  // releases the sender first and the watchdog acts at once.
  NamedThread watchdog;
  auto [done_sender, done_receiver] = make_channel<CleanupDone>(1);
  // The roster, not the registry: the watchdog must outlive the registry's
  // release without delaying it, and take none of its locks.
  Result<NamedThread> started =
      NamedThread::start("", [done = std::move(done_receiver), guard = context_.cleanup,
                              children = registry_->children()] { cleanup_watchdog_main(done, guard, *children); });
  // Without a watchdog the shutdown goes on all the same; only its time
  // limit is lost.
  if (started) watchdog = std::move(*started);

  registry_->shutdown_all_terminals();
  for (ConnectionEntry& entry : entries_) {
    (void)entry.thread.join();
    entry.duplicate.reset();
  }
  entries_.clear();
  registry_.reset();
  (void)context_.sweep.join();
  Result<void> cleaned = remove_runtime_files(context_.cleanup);
  context_.service_lock.reset();
  (void)done_sender.send(CleanupDone{});
  (void)watchdog.join();
  if (!loop_result) return loop_result;
  return cleaned;
}

Result<void> serve_accept_loop(DaemonContext context, UniqueFd listener, std::shared_ptr<OwnershipShared> shared) {
  AcceptLoop loop(std::move(context), std::move(listener), std::move(shared));
  Result<void> served = loop.serve();
  return loop.shut_down(std::move(served));
}

}  // namespace

Result<UniqueFd> claim_runtime_dir(const std::string& runtime_dir, const ClaimHook& after_step) {
  const std::string path = join_path(runtime_dir, lock_file_name);
  for (int attempt = 0; attempt < service_lock_attempts; ++attempt) {
    ASSIGN_OR_RETURN(std::optional<UniqueFd> locked, try_claim_runtime_dir(runtime_dir, path, after_step));
    if (locked) return std::move(*locked);
  }
  return fail(cat("brindlex-pty service lock kept being replaced: ", path));
}

Result<std::optional<UniqueFd>> lock_opened_service_file(UniqueFd file, const std::string& path) {
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(Error::from_errno(errno).context("another brindlex-pty process already owns the service lock"));
  }
  ASSIGN_OR_RETURN(bool named, names_open_file(AT_FDCWD, path, file.get()));
  if (!named) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(file));
}

Result<UniqueFd> bind_listener(const std::string& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(Error::from_errno(errno));
  ASSIGN_OR_RETURN(UnixSocketAddress address, unix_socket_address(path));
  if (::bind(listener.get(), address.get(), address.length) != 0) return fail(Error::from_errno(errno));
  // A negative backlog is the system's largest.
  if (::listen(listener.get(), -1) != 0) return fail(Error::from_errno(errno));
  RETURN_IF_ERROR(set_blocking(listener.get(), false));
  return listener;
}

int poll_timeout_millis(MonotonicClock::time_point now, std::optional<MonotonicClock::time_point> deadline,
                        std::optional<MonotonicClock::time_point> pause_end) {
  using std::chrono::nanoseconds;
  nanoseconds timeout = safety_net_interval;
  if (deadline) timeout = std::min(timeout, std::max(nanoseconds::zero(), nanoseconds(*deadline - now)));
  if (pause_end) timeout = std::min(timeout, std::max(nanoseconds::zero(), nanoseconds(*pause_end - now)));
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
}

Result<void> run_daemon(const std::string& runtime_dir) {
  // Before the descriptors can run out: "accept paused" must still get out.
  keep_error_line_stream();
  ASSIGN_OR_RETURN(WakeSocketPair wake, make_wake_socket_pair());
  ASSIGN_OR_RETURN(UniqueFd service_lock, claim_runtime_dir(runtime_dir));
  ASSIGN_OR_RETURN(std::string canonical, canonical_path(runtime_dir), "failed to resolve PTY runtime directory");
  ASSIGN_OR_RETURN(BoundSocket socket, bind_private_socket(canonical));

  const Registration registration{random_hex_id(),  static_cast<std::uint32_t>(::getpid()),
                                  protocol_version, socket.identity.path,
                                  random_hex_id(),  registration_features()};
  RETURN_IF_ERROR(write_registration(runtime_dir, registration));
  NamedThread sweep = start_sweep(runtime_dir);
  auto shared = std::make_shared<OwnershipShared>(std::move(wake), MonotonicClock::now());
  DaemonContext context{registration, CleanupGuard{runtime_dir, registration, socket.identity}, std::move(sweep),
                        std::move(service_lock)};
  return serve_accept_loop(std::move(context), std::move(socket.listener), std::move(shared));
}

}  // namespace brindlex
