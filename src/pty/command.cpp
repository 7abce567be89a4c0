#include "pty/command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/strings.h"
#include "pty/launch_plan.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// glibc's clone under the name sanitizer runtimes leave alone: their clone
// interceptor treats every clone as a fork and resets its own records in the
// child, which under CLONE_VM are the daemon's records.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// The child runs on the daemon's memory, so no sanitizer may instrument it:
// its records would be written as if by the suspended parent thread.
#if defined(__clang__)
#define BRINDLEX_CHILD_SIDE \
  __attribute__((no_sanitize("address", "thread", "undefined"), disable_sanitizer_instrumentation))
#else
#define BRINDLEX_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

namespace brindlex {

namespace {

// The step of the child that failed before or at exec.
enum class ChildStep : int { none, session, controlling_tty, std_streams, chdir, exec };

constexpr int max_signal_resets = NSIG;

// Everything the child touches besides its own stack. Built by the parent
// before the clone; the child writes only `failed_step` and `errnum`, which
// the parent reads once the clone has returned (at the child's exec or exit).
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int slave;
  bool controlling_tty;
  int fd_limit;
  int signal_resets[max_signal_resets];
  int signal_reset_count;
  ChildStep failed_step;
  int errnum;
};

// The daemon ignores SIGPIPE for its sockets; children must not inherit
// that, or a pipeline's writer would see EPIPE errors instead of ending.
constexpr int reset_signals[] = {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE};

// An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask
// whatever the layout; an all-zero sigset is the empty mask. Static, so the
// child needs no memset to build them.
constexpr unsigned long zero_words[16] = {};
constexpr unsigned long kernel_sigset_bytes = _NSIG / 8;

// The child's side makes raw system calls only, never libc wrappers a
// sanitizer intercepts: under CLONE_VM an interceptor's bookkeeping in the
// child would change the daemon's.
BRINDLEX_CHILD_SIDE long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

[[noreturn]] BRINDLEX_CHILD_SIDE void report_and_exit(ChildArgs& a, ChildStep step) {
  a.errnum = errno;
  a.failed_step = step;
  for (;;) raw_call(SYS_exit_group, 127);
}

BRINDLEX_CHILD_SIDE void reset_dispositions(const ChildArgs& a) {
  for (int i = 0; i < a.signal_reset_count; ++i) {
    raw_call(SYS_rt_sigaction, a.signal_resets[i], reinterpret_cast<long>(zero_words), 0, kernel_sigset_bytes);
  }
}

BRINDLEX_CHILD_SIDE void close_above_stdio(int fd_limit) {
  if (raw_call(SYS_close_range, 3, ~0u, 0) == 0) return;
  for (int fd = 3; fd < fd_limit; ++fd) raw_call(SYS_close, fd);
}

BRINDLEX_CHILD_SIDE bool take_stdio(int slave) {
  // A slave that already sits on 0, 1 or 2 moves up first, so that it is
  // never duplicated onto itself.
  if (slave <= 2) slave = static_cast<int>(raw_call(SYS_fcntl, slave, F_DUPFD, 3));
  if (slave < 0) return false;
  for (int target = 0; target <= 2; ++target) {
    if (raw_call(SYS_dup3, slave, target, 0) < 0) return false;
  }
  return true;
}

// The child's whole life up to exec. The parent thread is suspended until
// the exec or the exit, and every signal is blocked until just before exec.
BRINDLEX_CHILD_SIDE int run_child(void* raw_args) {
  ChildArgs& a = *static_cast<ChildArgs*>(raw_args);
  reset_dispositions(a);
  if (raw_call(SYS_setsid) < 0) report_and_exit(a, ChildStep::session);
  if (a.controlling_tty && raw_call(SYS_ioctl, a.slave, TIOCSCTTY, 0) < 0) {
    report_and_exit(a, ChildStep::controlling_tty);
  }
  if (!take_stdio(a.slave)) report_and_exit(a, ChildStep::std_streams);
  close_above_stdio(a.fd_limit);
  if (raw_call(SYS_chdir, reinterpret_cast<long>(a.cwd)) < 0) report_and_exit(a, ChildStep::chdir);
  raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(zero_words), 0, kernel_sigset_bytes);
  raw_call(SYS_execve, reinterpret_cast<long>(a.path), reinterpret_cast<long>(a.argv), reinterpret_cast<long>(a.envp));
  report_and_exit(a, ChildStep::exec);
}

// Besides the listed signals, every caught one: a handler that ran in the
// child between its unblock and its exec would run on the daemon's memory.
void collect_signal_resets(ChildArgs& args) {
  args.signal_reset_count = 0;
  for (int signal_number : reset_signals) args.signal_resets[args.signal_reset_count++] = signal_number;
  for (int signal_number = 1; signal_number < NSIG && args.signal_reset_count < max_signal_resets; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      args.signal_resets[args.signal_reset_count++] = signal_number;
    }
  }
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

// The child's stack, with a guard page below it so an overflow faults
// instead of writing into whatever lies beneath.
class ChildStack {
 public:
  static Result<ChildStack> map() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = usable_bytes + page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return fail_errno("failed to map the child's stack", errno);
    ChildStack stack(base, size);
    if (::mprotect(base, page, PROT_NONE) != 0) return fail_errno("failed to guard the child's stack", errno);
    return stack;
  }
  ChildStack(ChildStack&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }

  // Stacks grow down: the child starts at the end.
  void* top() const { return static_cast<char*>(base_) + size_; }

 private:
  static constexpr std::size_t usable_bytes = 64 * 1024;
  ChildStack(void* base, std::size_t size) : base_(base), size_(size) {}
  void* base_;
  std::size_t size_;
};

struct Started {
  pid_t pid;
  UniqueFd pidfd;  // invalid where the kernel offers none
};

// Every signal stays blocked across the clone, so none of the daemon's
// handlers can run in the child before its dispositions are reset.
Result<Started> clone_child(ChildArgs& args, const ChildStack& stack) {
  constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  pid_t pid = __clone(run_child, stack.top(), flags | CLONE_PIDFD, &args, &pidfd);
  if (pid < 0) {
    // A kernel or filter that refuses CLONE_PIDFD; the pidfd is opened below.
    pidfd = -1;
    pid = __clone(run_child, stack.top(), flags, &args);
  }
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail_errno("failed to clone", clone_errno);
  // Kernels before CLONE_PIDFD ignore the flag. The child is not reaped
  // before this returns, so the pid still names it.
  if (pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  return Started{pid, UniqueFd(pidfd)};
}

Error describe(const ChildArgs& args, const LaunchPlan& plan) {
  Error cause = Error::from_errno(args.errnum);
  switch (args.failed_step) {
    case ChildStep::none: break;
    case ChildStep::session: return std::move(cause).context("failed to start a new session");
    case ChildStep::controlling_tty: return std::move(cause).context("failed to make the PTY the controlling terminal");
    case ChildStep::std_streams: return std::move(cause).context("failed to set up standard streams");
    case ChildStep::chdir: return std::move(cause).context(cat("failed to change directory to ", plan.cwd));
    case ChildStep::exec: return std::move(cause).context(cat("failed to execute ", plan.path));
  }
  return std::move(cause).context("child failed before exec");
}

}  // namespace

Result<Child> spawn_command(SlavePty& slave, const CommandSpec& spec) {
  if (slave.fd() < 0) return fail("PTY slave already released");
  ASSIGN_OR_RETURN(LaunchPlan plan, plan_launch(spec, current_launch_context()));
  std::vector<char*> argv = pointers(plan.argv);
  std::vector<char*> envp = pointers(plan.env);
  ASSIGN_OR_RETURN(ChildStack stack, ChildStack::map());

  ChildArgs args{};
  args.path = plan.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.cwd = plan.cwd.c_str();
  args.slave = slave.fd();
  args.controlling_tty = spec.controlling_tty;
  args.fd_limit = descriptor_limit();
  args.failed_step = ChildStep::none;
  collect_signal_resets(args);

  ASSIGN_OR_RETURN(Started started, clone_child(args, stack));
  Child child(started.pid, std::move(started.pidfd));
  if (args.failed_step != ChildStep::none) {
    (void)child.wait();
    return fail(describe(args, plan));
  }
  return child;
}

}  // namespace brindlex
