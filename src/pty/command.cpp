#include "pty/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "pty/launch_plan.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace brindlex {

namespace {

// What the child tells the parent when a step before or at exec fails; a
// pipe closed by the exec itself means success.
enum class ChildStep : int { session, controlling_tty, std_streams, chdir, exec };

struct ChildReport {
  int step;
  int errnum;
};

// Everything the child touches, as plain pointers built before the fork.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int slave;
  int report_fd;
  bool controlling_tty;
  int fd_limit;
  sigset_t empty_mask;
};

// The daemon ignores SIGPIPE for its sockets; children must not inherit
// that, or a pipeline's writer would see EPIPE errors instead of ending.
constexpr int reset_signals[] = {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE};

[[noreturn]] void report_and_exit(int report_fd, ChildStep step, int errnum) {
  ChildReport report{static_cast<int>(step), errnum};
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

void reset_dispositions() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int signal_number : reset_signals) ::sigaction(signal_number, &dfl, nullptr);
}

long close_range_call(unsigned first, unsigned last) { return ::syscall(SYS_close_range, first, last, 0u); }

// Keeps `keep` (the report pipe, closed by exec itself).
void close_above_stdio(int keep, int fd_limit) {
  bool below = keep == 3 || close_range_call(3, static_cast<unsigned>(keep - 1)) == 0;
  if (below && close_range_call(static_cast<unsigned>(keep + 1), ~0u) == 0) return;
  for (int fd = 3; fd < fd_limit; ++fd) {
    if (fd != keep) ::syscall(SYS_close, fd);
  }
}

bool take_stdio(int slave) {
  // dup2 onto itself would keep close-on-exec, so a slave that already sits
  // on 0, 1 or 2 moves up first.
  if (slave <= 2) slave = ::fcntl(slave, F_DUPFD, 3);
  if (slave < 0) return false;
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) return false;
  }
  return true;
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildArgs& a) {
  reset_dispositions();
  if (::setsid() < 0) report_and_exit(a.report_fd, ChildStep::session, errno);
  if (a.controlling_tty && ::ioctl(a.slave, TIOCSCTTY, 0) < 0) {
    report_and_exit(a.report_fd, ChildStep::controlling_tty, errno);
  }
  if (!take_stdio(a.slave)) report_and_exit(a.report_fd, ChildStep::std_streams, errno);
  close_above_stdio(a.report_fd, a.fd_limit);
  if (::chdir(a.cwd) < 0) report_and_exit(a.report_fd, ChildStep::chdir, errno);
  ::sigprocmask(SIG_SETMASK, &a.empty_mask, nullptr);
  ::execve(a.path, a.argv, a.envp);
  report_and_exit(a.report_fd, ChildStep::exec, errno);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int descriptor_limit() {
  rlimit limit{};
  constexpr rlim_t cap = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > cap) {
    return static_cast<int>(cap);
  }
  return static_cast<int>(limit.rlim_cur);
}

struct ReportPipe {
  UniqueFd read;
  UniqueFd write;
};

// The write end must not land on 0, 1 or 2, which the child overwrites.
Result<ReportPipe> open_report_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("failed to create the exec report pipe", errno);
  ReportPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (pipe.write.get() <= 2) {
    UniqueFd moved(::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return fail_errno("failed to create the exec report pipe", errno);
    pipe.write = std::move(moved);
  }
  return pipe;
}

std::optional<ChildReport> read_report(const UniqueFd& fd) {
  ChildReport report{};
  for (;;) {
    ssize_t n = ::read(fd.get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    // Writes of this size to a pipe are atomic: all of it or nothing.
    if (n == static_cast<ssize_t>(sizeof report)) return report;
    return std::nullopt;
  }
}

Error describe(const ChildReport& report, const LaunchPlan& plan) {
  Error cause = Error::from_errno(report.errnum);
  switch (static_cast<ChildStep>(report.step)) {
    case ChildStep::session:
      return std::move(cause).context("failed to start a new session");
    case ChildStep::controlling_tty:
      return std::move(cause).context("failed to make the PTY the controlling terminal");
    case ChildStep::std_streams:
      return std::move(cause).context("failed to set up standard streams");
    case ChildStep::chdir:
      return std::move(cause).context(cat("failed to change directory to ", plan.cwd));
    case ChildStep::exec:
      return std::move(cause).context(cat("failed to execute ", plan.path));
  }
  return std::move(cause).context("child failed before exec");
}

}  // namespace

Result<Child> spawn_command(SlavePty& slave, const CommandSpec& spec) {
  if (slave.fd() < 0) return fail("PTY slave already released");
  Result<LaunchPlan> plan = plan_launch(spec, current_launch_context());
  if (!plan) return fail(std::move(plan.error()));
  std::vector<char*> argv = pointers(plan->argv);
  std::vector<char*> envp = pointers(plan->env);
  Result<ReportPipe> pipe = open_report_pipe();
  if (!pipe) return fail(std::move(pipe.error()));

  ChildArgs args{plan->path.c_str(), argv.data(),         envp.data(),           plan->cwd.c_str(), slave.fd(),
                 pipe->write.get(),  spec.controlling_tty, descriptor_limit(), {}};
  sigemptyset(&args.empty_mask);

  // Every signal stays blocked across the fork, so none of the daemon's
  // handlers can run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) run_child(args);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail_errno("failed to fork", fork_errno);

  // Taken before anything could reap the child, so it names this process.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  pipe->write.reset();
  std::optional<ChildReport> report = read_report(pipe->read);
  Child child(pid, std::move(pidfd));
  if (report) {
    (void)child.wait();
    return fail(describe(*report, *plan));
  }
  return child;
}

}  // namespace brindlex
