#include "pty/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/strings.h"

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace brindlex {

namespace detail {

// Reaping happens only under `mutex`, and so does signalling, so a signal
// either reaches the live child or its zombie, or is refused.
struct ChildRecord {
  ChildRecord(pid_t p, UniqueFd fd) : pid(p), pidfd(std::move(fd)) {}

  const pid_t pid;
  const UniqueFd pidfd;
  std::mutex mutex;
  std::condition_variable reaped_changed;
  bool reaped = false;
  std::uint32_t exit_code = 0;
};

}  // namespace detail

namespace {

using detail::ChildRecord;
using Deadline = std::chrono::steady_clock::time_point;

std::uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 1;  // killed or dumped core: the signal's name is not carried
}

// Blocks until the child has ended, leaving it a zombie so that its pid
// stays reserved until reap() runs under the record's mutex.
Result<void> wait_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return false;
  return info.si_pid == pid;
}

// Called with the mutex held, once wait_ended() has seen the zombie.
Result<void> reap(ChildRecord& record) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(record.pid), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  record.reaped = true;
  record.exit_code = exit_code_of(info);
  record.reaped_changed.notify_all();
  return {};
}

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool poll_pidfd(int pidfd, Deadline deadline) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Without a pidfd the end is seen when the waiter reaps, or by a look at the
// zombie now and then.
bool watch_without_pidfd(ChildRecord& record, Deadline deadline) {
  constexpr auto look_interval = std::chrono::milliseconds(10);
  std::unique_lock lock(record.mutex);
  for (;;) {
    if (record.reaped || has_ended(record.pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    record.reaped_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + look_interval));
  }
}

}  // namespace

Result<void> ChildKiller::hangup() const { return signal(SIGHUP); }

Result<void> ChildKiller::kill() const { return signal(SIGKILL); }

Result<void> ChildKiller::signal(int signal_number) const {
  if (!record_) return fail("no child to signal");
  std::lock_guard lock(record_->mutex);
  if (record_->reaped) return fail(cat("child ", record_->pid, " already reaped"));
  int rc = record_->pidfd
               ? static_cast<int>(::syscall(SYS_pidfd_send_signal, record_->pidfd.get(), signal_number, nullptr, 0u))
               : ::kill(record_->pid, signal_number);
  if (rc != 0) return fail_errno(cat("failed to signal child ", record_->pid), errno);
  return {};
}

bool ChildKiller::wait_exited(std::chrono::milliseconds timeout) const {
  if (!record_) return false;
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  if (record_->pidfd) {
    {
      std::lock_guard lock(record_->mutex);
      if (record_->reaped) return true;
    }
    return poll_pidfd(record_->pidfd.get(), deadline);
  }
  return watch_without_pidfd(*record_, deadline);
}

pid_t ChildKiller::pid() const { return record_ ? record_->pid : 0; }

void ChildRoster::enlist(const ChildKiller& killer) {
  if (!killer.record_) return;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // Pruned here, so the list stays as long as the children still known.
      std::erase_if(records_, [](const std::weak_ptr<ChildRecord>& record) { return record.expired(); });
      records_.push_back(killer.record_);
      return;
    }
  }
  (void)killer.kill();
}

void ChildRoster::kill_all() {
  std::vector<ChildKiller> killers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    killers.reserve(records_.size());
    for (const std::weak_ptr<ChildRecord>& record : records_) {
      if (std::shared_ptr<ChildRecord> held = record.lock()) killers.push_back(ChildKiller(std::move(held)));
    }
  }
  for (const ChildKiller& killer : killers) (void)killer.kill();
}

Child::Child(pid_t pid, UniqueFd pidfd) : record_(std::make_shared<ChildRecord>(pid, std::move(pidfd))) {}

pid_t Child::pid() const { return record_ ? record_->pid : 0; }

Result<std::uint32_t> Child::wait() {
  if (!record_) return fail("no child to wait for");
  {
    std::lock_guard lock(record_->mutex);
    if (record_->reaped) return record_->exit_code;
  }
  Result<void> ended = wait_ended(record_->pid);
  std::lock_guard lock(record_->mutex);
  // Another wait() may have reaped it meanwhile; then this one saw ECHILD.
  if (record_->reaped) return record_->exit_code;
  if (!ended) return fail(std::move(ended.error()));
  RETURN_IF_ERROR(reap(*record_));
  return record_->exit_code;
}

}  // namespace brindlex
