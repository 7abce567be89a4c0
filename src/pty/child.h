// Child and ChildKiller: a started child process and the right to signal it.
//
// A Child is owned by the one thread that waits for it (the terminal's
// waiter). A ChildKiller is a copyable handle detached from the Child; any
// thread may use it at any time, also after the Child has been destroyed.
// Both share one record whose mutex orders reaping against signalling: once
// wait() has reaped the child, every signal is refused, so a recycled pid is
// never hit. Where the kernel offers pidfds the signal goes through the
// child's pidfd, which keeps naming this process even if something else
// reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

namespace detail {
struct ChildRecord;
}

class ChildKiller {
 public:
  ChildKiller() = default;  // names no child: every signal fails

  // SIGHUP to the child's process (not its group).
  Result<void> hangup() const;
  // SIGKILL to the child's process, for a child that ignores the hang-up.
  Result<void> kill() const;
  // Both fail "child {pid} already reaped" once wait() has reaped it, and
  // with the system's error when sending fails.
  Result<void> signal(int signal_number) const;

  // Waits until the child has ended (a zombie counts) or `timeout` passes;
  // true when it has ended.
  bool wait_exited(std::chrono::milliseconds timeout) const;

  pid_t pid() const;

 private:
  friend class Child;
  explicit ChildKiller(std::shared_ptr<detail::ChildRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<detail::ChildRecord> record_;
};

class Child {
 public:
  Child() = default;
  // Takes over a freshly forked child; `pidfd` may be invalid where the
  // kernel lacks pidfds.
  Child(pid_t pid, UniqueFd pidfd);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // A Child destroyed unwaited leaves its process alone: it is neither
  // signalled nor reaped here.
  ~Child() = default;

  pid_t pid() const;
  ChildKiller killer() const { return ChildKiller(record_); }

  // Blocks until the child ends and reaps it. The exit status when it
  // exited, 1 when a signal ended it. EINTR is retried. Calling it again
  // after success returns the same code.
  Result<std::uint32_t> wait();

 private:
  std::shared_ptr<detail::ChildRecord> record_;
};

}  // namespace brindlex
