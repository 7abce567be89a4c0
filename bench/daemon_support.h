// Shared pieces of the benches that run a real daemon: a private place for
// its runtime directory and socket directory, the built `brindlex-pty
// daemon` started as a child of the bench (with its own descriptor limit
// and its standard error kept in a file), a watch on its runtime directory
// that tells when "service.json" appears and goes, and the owner's claim.
//
// BenchDirs and BenchDaemon belong to the bench's main thread; a
// RegistrationWatch records its instants on a thread of its own, and they
// may be read from any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/unix_socket.h"
#include "client/client.h"
#include "protocol/message_frames.h"
#include "runtime/registration_file.h"

extern char** environ;

namespace brindlex::bench {

using DaemonClock = std::chrono::steady_clock;

inline std::string daemon_executable() { return BRINDLEX_PTY_EXECUTABLE; }

inline double milliseconds_between(DaemonClock::time_point from, DaemonClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The bench's soft descriptor limit raised to its hard one, for a bench that
// holds many connections; a daemon it starts inherits it unless told
// otherwise. The limit now in force.
inline rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A fresh directory under /tmp holding the parent of runtime directories
// ("runtime") and the base of the socket directory ("sockets"); removed
// with all it holds when the object goes.
class BenchDirs {
 public:
  BenchDirs() {
    char pattern[] = "/tmp/brindlex-daemon-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  BenchDirs(const BenchDirs&) = delete;
  BenchDirs& operator=(const BenchDirs&) = delete;
  ~BenchDirs() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  bool valid() const { return !root_.empty(); }
  std::string parent() const { return root_ + "/runtime"; }
  std::string socket_base() const { return root_ + "/sockets"; }
  std::string runtime_dir(const std::string& name) const { return parent() + "/" + name; }
  std::string error_file(const std::string& name) const { return root_ + "/" + name + ".stderr"; }

 private:
  std::string root_;
};

// Instants at which "service.json" of one runtime directory was published
// (renamed into place) and removed, taken by a thread that waits on an
// inotify watch of the directory. The directory is made here before the
// daemon starts, so the watch sees its very first file.
class RegistrationWatch {
 public:
  static Result<std::unique_ptr<RegistrationWatch>> start(const std::string& runtime_dir) {
    std::error_code error;
    std::filesystem::create_directories(runtime_dir, error);
    if (error) return fail(cat("cannot create ", runtime_dir, ": ", error.message()));
    UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) return fail(Error::from_errno("inotify_init1", errno));
    if (::inotify_add_watch(inotify.get(), runtime_dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
      return fail(Error::from_errno("inotify_add_watch", errno));
    }
    auto watch = std::unique_ptr<RegistrationWatch>(new RegistrationWatch(std::move(inotify)));
    watch->thread_ = std::thread([raw = watch.get()] { raw->run(); });
    return watch;
  }
  RegistrationWatch(const RegistrationWatch&) = delete;
  RegistrationWatch& operator=(const RegistrationWatch&) = delete;
  ~RegistrationWatch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<DaemonClock::time_point> published() const { return instant(published_); }
  std::optional<DaemonClock::time_point> removed() const { return instant(removed_); }

 private:
  explicit RegistrationWatch(UniqueFd inotify) : inotify_(std::move(inotify)) {}

  static std::optional<DaemonClock::time_point> instant(const std::atomic<std::int64_t>& at) {
    const std::int64_t ticks = at.load();
    if (ticks == 0) return std::nullopt;
    return DaemonClock::time_point(DaemonClock::duration(ticks));
  }

  static void record(std::atomic<std::int64_t>& at, DaemonClock::time_point now) {
    std::int64_t unset = 0;
    at.compare_exchange_strong(unset, now.time_since_epoch().count());
  }

  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_.load()) {
      pollfd ready{inotify_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const DaemonClock::time_point now = DaemonClock::now();
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || std::strcmp(event->name, "service.json") != 0) continue;
        if (event->mask & (IN_MOVED_TO | IN_CREATE)) record(published_, now);
        if (event->mask & IN_DELETE) record(removed_, now);
      }
    }
  }

  UniqueFd inotify_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> published_{0};
  std::atomic<std::int64_t> removed_{0};
  std::thread thread_;
};

struct DaemonOptions {
  std::optional<rlim_t> descriptor_limit;  // the daemon's soft RLIMIT_NOFILE; none: the bench's own
};

// One `brindlex-pty daemon --name NAME --runtime-dir PARENT`, a child of the
// bench in a session of its own, with the null device as standard input and
// output and a file as standard error, its runtime directory watched from
// before its start. Going, it asks a daemon that still runs to shut down
// and kills it if that does not end it within 10 s.
class BenchDaemon {
 public:
  static Result<BenchDaemon> spawn(const BenchDirs& dirs, const std::string& name, const DaemonOptions& options = {}) {
    BenchDaemon daemon;
    daemon.runtime_dir_ = dirs.runtime_dir(name);
    daemon.error_file_ = dirs.error_file(name);
    Result<std::unique_ptr<RegistrationWatch>> watch = RegistrationWatch::start(daemon.runtime_dir_);
    if (!watch) return fail(std::move(watch.error()));
    daemon.watch_ = std::move(*watch);
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are made.
    const std::string executable = daemon_executable();
    const std::string parent = dirs.parent();
    const char* argv[] = {executable.c_str(), "daemon",       "--name", name.c_str(),
                          "--runtime-dir",    parent.c_str(), nullptr};
    const std::string socket_dir = "BRINDLEX_PTY_SOCKET_DIR=" + dirs.socket_base();
    std::vector<const char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "BRINDLEX_PTY_SOCKET_DIR=", 24) != 0) env.push_back(*entry);
    }
    env.push_back(socket_dir.c_str());
    env.push_back(nullptr);
    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    UniqueFd errors(::open(daemon.error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!null_device || !errors) return fail(Error::from_errno("cannot open the daemon's streams", errno));
    rlimit limit{};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    if (options.descriptor_limit) limit.rlim_cur = *options.descriptor_limit;

    daemon.spawned_at_ = DaemonClock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(Error::from_errno("fork", errno));
    if (pid == 0) {
      ::setsid();
      ::dup2(null_device.get(), STDIN_FILENO);
      ::dup2(null_device.get(), STDOUT_FILENO);
      ::dup2(errors.get(), STDERR_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(env.data()));
      ::_exit(127);
    }
    daemon.pid_ = pid;
    // By number: glibc 2.36's <sys/pidfd.h> does not declare it for C++.
    daemon.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!daemon.pidfd_) return fail(Error::from_errno("pidfd_open", errno));
    return daemon;
  }

  // Spawns and waits, at most `timeout`, until "service.json" names the
  // child.
  static Result<BenchDaemon> start(const BenchDirs& dirs, const std::string& name, const DaemonOptions& options = {},
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Result<BenchDaemon> daemon = spawn(dirs, name, options);
    if (!daemon) return daemon;
    if (Result<void> ready = daemon->await_registration(timeout); !ready) return fail(std::move(ready.error()));
    return daemon;
  }

  BenchDaemon(BenchDaemon&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        pidfd_(std::move(other.pidfd_)),
        runtime_dir_(std::move(other.runtime_dir_)),
        error_file_(std::move(other.error_file_)),
        registration_(std::move(other.registration_)),
        watch_(std::move(other.watch_)),
        spawned_at_(other.spawned_at_),
        exited_at_(other.exited_at_),
        status_(other.status_) {}
  BenchDaemon& operator=(BenchDaemon&&) = delete;
  ~BenchDaemon() { stop(); }

  pid_t pid() const { return pid_; }
  const Registration& registration() const { return registration_; }
  DaemonClock::time_point spawned_at() const { return spawned_at_; }
  const RegistrationWatch& watch() const { return *watch_; }
  // A client handle without owner, for the client library's requests.
  ServiceHandle handle() const { return ServiceHandle{registration_, std::nullopt}; }

  // Until "service.json" names the child: waits for the watch's event,
  // then reads the file.
  Result<void> await_registration(std::chrono::milliseconds timeout) {
    const auto deadline = DaemonClock::now() + timeout;
    for (;;) {
      if (watch_->published()) {
        Result<Registration> registration = read_registration(runtime_dir_);
        if (registration && registration->pid == static_cast<std::uint32_t>(pid_)) {
          registration_ = std::move(*registration);
          return {};
        }
      }
      if (wait_exit(std::chrono::milliseconds(0))) {
        return fail(cat("the daemon exited before publishing its registration: ", error_output()));
      }
      if (DaemonClock::now() >= deadline) return fail("the daemon did not publish its registration in time");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // The owner's connection: Request::Own answered Owned on it. Keep it
  // open for as long as the daemon is to live.
  Result<UniqueFd> claim() const {
    Result<UniqueFd> connection = connect_unix_socket(registration_.socket);
    if (!connection) return connection;
    Result<Response> answer = exchange(connection->get(), requests::Own{registration_.instance_id, std::nullopt});
    if (!answer) return fail(std::move(answer.error()));
    if (!std::holds_alternative<responses::Owned>(*answer)) {
      return fail(cat("the claim was answered ", debug_response(*answer)));
    }
    return connection;
  }

  // One request and its answer on `connection`.
  Result<Response> exchange(int connection, Request request) const {
    if (Result<void> sent = write_request_frame(connection, Envelope{registration_.token, std::move(request)}); !sent) {
      return fail(std::move(sent.error()));
    }
    return read_response(connection);
  }

  // The instant the process ended, once it has, waiting at most `timeout`
  // for it; the process is reaped then.
  std::optional<DaemonClock::time_point> wait_exit(std::chrono::milliseconds timeout) {
    if (exited_at_ || pid_ <= 0) return exited_at_;
    pollfd ready{pidfd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    exited_at_ = DaemonClock::now();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return exited_at_;
  }

  // The wait status once the process has been reaped.
  std::optional<int> status() const { return status_; }

  // What the daemon wrote to its standard error so far.
  std::string error_output() const {
    std::ifstream file(error_file_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Asks the daemon to shut down, then kills it after 10 s; reaps it.
  void stop() {
    if (pid_ <= 0 || wait_exit(std::chrono::milliseconds(0))) return;
    if (!registration_.socket.empty()) (void)round_trip_request(handle(), requests::Shutdown{});
    if (wait_exit(std::chrono::seconds(10))) return;
    std::fprintf(stderr, "daemon %d did not stop; killing it\n", static_cast<int>(pid_));
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }

 private:
  BenchDaemon() = default;

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  std::string runtime_dir_;
  std::string error_file_;
  Registration registration_;
  std::unique_ptr<RegistrationWatch> watch_;
  DaemonClock::time_point spawned_at_;
  std::optional<DaemonClock::time_point> exited_at_;
  std::optional<int> status_;
};

// A daemon and its owner's connection, for a bench that needs a daemon
// that stays. The owner goes first, which ends the daemon by itself.
struct OwnedBenchDaemon {
  BenchDaemon daemon;
  UniqueFd owner;
};

inline Result<OwnedBenchDaemon> start_owned_daemon(const BenchDirs& dirs, const std::string& name,
                                                   const DaemonOptions& options = {}) {
  Result<BenchDaemon> daemon = BenchDaemon::start(dirs, name, options);
  if (!daemon) return fail(std::move(daemon.error()).context("cannot start the daemon"));
  Result<UniqueFd> owner = daemon->claim();
  if (!owner) return fail(std::move(owner.error()).context("cannot claim the daemon"));
  return OwnedBenchDaemon{std::move(*daemon), std::move(*owner)};
}

// Lines of `text` that begin with `prefix`.
inline std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace brindlex::bench
