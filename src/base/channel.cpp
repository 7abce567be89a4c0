/*
 * Holds the untyped half of the channels: the epoch counter a waiting select sleeps on, each
 * channel's list of waiters, and the select loop. A wait first looks at its operations through
 * their atomics; if none is ready, it registers the thread's waker with the connected channels and
 * alternates between looking and sleeping. Channels call wake with their own mutex held, so the
 * lock order is channel first, then waker.
 */
#include "base/channel.h"

namespace brindlex {
namespace detail {

std::uint64_t Waker::epoch() {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
  }
  // The waker cannot go away before this call: the caller holds the channel mutex, which the
  // waiting thread needs in remove_waiter to leave its wait.
  changed_.notify_one();
}

bool Waker::sleep(std::uint64_t seen, const Clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  // Also catches a wake that came before the lock: with seen at 5 and epoch_ already 6, the wait
  // ends at once.
  auto moved = [&] { return epoch_ != seen; };
  if (deadline == nullptr) {
    changed_.wait(lock, moved);
    return true;
  }
  return changed_.wait_until(lock, *deadline, moved);
}

// The node is part of the select's operation, so it must stay in place until remove_waiter.
void ChannelCore::add_waiter(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiter.prev = nullptr;
  waiter.next = waiters_;
  if (waiters_ != nullptr) waiters_->prev = &waiter;
  waiters_ = &waiter;
}

void ChannelCore::remove_waiter(Waiter& waiter) {
  // Once this returns no thread of this channel touches the waiter's waker.
  std::lock_guard lock(mutex_);
  if (waiter.prev != nullptr) {
    waiter.prev->next = waiter.next;
  } else {
    waiters_ = waiter.next;
  }
  if (waiter.next != nullptr) waiter.next->prev = waiter.prev;
  waiter.prev = waiter.next = nullptr;
}

void ChannelCore::close_senders() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a receiver between testing its condition and blocking cannot
    // miss the close.
    senders_open_.store(false, std::memory_order_release);
    wake_all_waiters_locked();
  }
  readable_.notify_all();
}

void ChannelCore::wake_waiters_locked(Interest interest) {
  for (Waiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) {
    if (waiter->interest == interest) waiter->waker->wake();
  }
}

void ChannelCore::wake_all_waiters_locked() {
  for (Waiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) waiter->waker->wake();
}

}  // namespace detail

namespace {

// The epoch is not reset between waits, since each wait only compares it with a value it has just
// read.
detail::Waker& this_thread_waker() {
  thread_local detail::Waker waker;
  return waker;
}

template <class Operations>
std::optional<std::size_t> first_ready(const Operations& operations) {
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (operations[i].ready()) return i;
  }
  return std::nullopt;
}

// Holds a waker registered with every channel of a select for one wait.
template <class Operations>
class Registration {
 public:
  Registration(Operations& operations, detail::Waker& waker) : operations_(operations) {
    for (auto& operation : operations_) {
      if (!operation.channel) continue;
      // Must be set before add_waiter, as the channel may use it once the node is linked.
      operation.waiter.waker = &waker;
      operation.channel->add_waiter(operation.waiter);
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    for (auto& operation : operations_) {
      if (operation.channel) operation.channel->remove_waiter(operation.waiter);
    }
  }

 private:
  Operations& operations_;
};

template <class Operations>
std::optional<std::size_t> wait_ready(Operations& operations, const Clock::time_point* deadline) {
  // Most waits find something ready: they touch no lock at all.
  if (auto ready = first_ready(operations)) return ready;
  detail::Waker& waker = this_thread_waker();
  Registration registration(operations, waker);
  for (;;) {
    const std::uint64_t seen = waker.epoch();
    // Repeats the look made before registering, because a change in between did not reach this
    // waker.
    if (auto ready = first_ready(operations)) return ready;
    // After a timeout, one last look still finds an operation that became ready late.
    if (!waker.sleep(seen, deadline)) return first_ready(operations);
  }
}

}  // namespace

std::pair<SignalSender, SignalReceiver> make_signal() { return make_channel<Never>(0); }

// Room for the usual two or three operations in one allocation.
Select::Select() { operations_.reserve(4); }

Select::~Select() = default;

// Without a deadline, wait_ready returns only with an index, so the dereference holds. With no
// operations added, it blocks forever.
std::size_t Select::wait() { return *wait_ready(operations_, nullptr); }

std::optional<std::size_t> Select::wait_until(Clock::time_point deadline) { return wait_ready(operations_, &deadline); }

std::optional<std::size_t> Select::ready_now() { return first_ready(operations_); }

}  // namespace brindlex
