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
//
// ChildRoster keeps the killers of many children without keeping their
// records alive, so that all of them can be killed at once, and once that
// has happened kills each child that comes later as it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  friend class ChildRoster;
  explicit ChildKiller(std::shared_ptr<detail::ChildRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<detail::ChildRecord> record_;
};

class Child {
 public:
  Child() = default;
  // Takes over a freshly started child; `pidfd` may be invalid where the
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

// Every child that a service has started and somebody still holds (its
// Child or a ChildKiller), for the one moment when all of them must go at
// once and nothing may be waited for: a shutdown that ran out of time.
//
// Shared by the threads that start children and the one that may have to
// kill them; any thread may call either at any time. A child drops out by
// itself once its Child and every killer of it are gone, pidfd and all, so
// the roster holds no more than the children still known elsewhere. Its
// mutex is held only to add, prune or copy entries and to close the roster,
// never while signalling or waiting, and no other lock is taken under it.
class ChildRoster {
 public:
  ChildRoster() = default;
  ChildRoster(const ChildRoster&) = delete;
  ChildRoster& operator=(const ChildRoster&) = delete;

  // Keeps the child, or kills it at once (SIGKILL) when kill_all has
  // closed the roster: a start still under way then was too late for it.
  void enlist(const ChildKiller& killer);

  // Closes the roster and sends SIGKILL to every enlisted child, through
  // its killer: one already reaped is refused under the killer's rule, so
  // no recycled pid is hit. Waits for none of them to end.
  void kill_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::ChildRecord>> records_;
  // Whether kill_all has run. Read and set under the mutex, so a child is
  // either in the copy that kill_all kills or finds the roster closed.
  bool closed_ = false;
};

}  // namespace brindlex
