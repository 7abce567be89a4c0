/*
 * Implements the handle's side of a thread: naming, joining, detaching and moving. The outcome
 * lives in a ThreadEnd shared with the running thread, and join reads it only once that thread has
 * ended. A handle without state counts as a normal end.
 */
#include "base/thread.h"

#include <pthread.h>

#include "base/strings.h"

namespace brindlex {

namespace detail {

void name_this_thread(const std::string& name) {
  if (name.empty()) return;
  // The kernel refuses, rather than cuts, a name over its limit.
  constexpr std::size_t kernel_limit = 15;
  const std::string cut = name.substr(0, kernel_limit);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Error thread_spawn_error(const std::string& name, const std::system_error& error) {
  return Error::from_errno(cat("failed to spawn thread ", name), error.code().value());
}

}  // namespace detail

NamedThread::NamedThread(NamedThread&&) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Replacing the state destroys its std::thread, which would call std::terminate if still
    // joinable.
    if (joinable()) join();
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable()) join();
}

const std::string& NamedThread::name() const {
  static const std::string unnamed;
  return state_ ? state_->name : unnamed;
}

bool NamedThread::joinable() const { return state_ && state_->thread.joinable(); }

ThreadEnd NamedThread::join() {
  if (!state_) return ThreadEnd::Normal;
  if (state_->thread.joinable()) state_->thread.join();
  return *state_->end;
}

void NamedThread::detach() {
  // Detaching must come before the reset for the same reason; the thread keeps its own share of
  // the ThreadEnd.
  if (joinable()) state_->thread.detach();
  state_.reset();
}

}  // namespace brindlex
