// Template definitions for channel.h; include that header instead.
//
// One channel is a ChannelQueue shared by two end records (ChannelState), one
// held by every Sender and one by every Receiver. Copies of a handle share
// their end's shared_ptr, so the count of live handles is that shared_ptr's
// own use count: the end record dies with the last handle of its side, and
// its destructor closes that side of the queue.
//
// A waiting Select registers one Waker per operation with the channels for
// the length of the wait. Channels bump the waker's epoch on every change a
// registered operation may care about; the select reads the epoch before it
// looks at the channels and sleeps only while the epoch is unchanged, so a
// change between its look and its sleep is never lost. A Select belongs to
// the one thread that waits on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace brindlex {
namespace detail {

enum class Interest { Recv, Send };

// What a waiting Select sleeps on; one per thread, since a thread waits in
// at most one select at a time.
class Waker {
 public:
  std::uint64_t epoch();
  void wake();
  // Sleeps while the epoch is still `seen`; false when `deadline` (if any)
  // passed first.
  bool sleep(std::uint64_t seen, const Clock::time_point* deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
};

// One operation's registration with a channel: a node of the channel's
// intrusive list, so registering never allocates.
struct Waiter {
  Waker* waker = nullptr;
  Interest interest = Interest::Recv;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// The untyped part of a channel. The counters and flags are atomics so that
// readiness can be read without the mutex; they change only under it.
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  bool senders_gone() const { return !senders_open_.load(std::memory_order_acquire); }
  bool receivers_gone() const { return !receivers_open_.load(std::memory_order_acquire); }
  // Whether the operation would complete now without blocking.
  bool ready(Interest interest) const {
    const std::size_t queued = queued_.load(std::memory_order_acquire);
    return interest == Interest::Recv ? queued > 0 || senders_gone() : queued < capacity_ || receivers_gone();
  }

  void add_waiter(Waiter& waiter);
  void remove_waiter(Waiter& waiter);
  void close_senders();

 protected:
  void wake_waiters_locked(Interest interest);
  void wake_all_waiters_locked();

  std::mutex mutex_;
  std::condition_variable readable_;  // a value queued, or the senders gone
  std::condition_variable writable_;  // room made, or the receivers gone
  const std::size_t capacity_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> senders_open_{true};
  std::atomic<bool> receivers_open_{true};
  Waiter* waiters_ = nullptr;
};

template <class T>
class ChannelQueue : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;

  // Both move from `value` only on success. Null deadline: wait as long as
  // it takes.
  expected<void, SendError> send(T& value, const Clock::time_point* deadline);
  expected<void, SendError> try_send(T& value);
  // Null deadline: wait as long as it takes.
  expected<T, RecvError> recv(const Clock::time_point* deadline);
  expected<T, RecvError> try_recv();
  void close_receivers();

 private:
  expected<void, SendError> push_locked(std::unique_lock<std::mutex>& lock, T& value);
  expected<T, RecvError> pop_locked(std::unique_lock<std::mutex>& lock, RecvError when_empty);

  std::deque<T> values_;
};

enum class End { Senders, Receivers };

// What every handle of one end shares; its destruction closes that end.
template <class T>
class ChannelState {
 public:
  ChannelState(std::shared_ptr<ChannelQueue<T>> queue, End end) : queue_(std::move(queue)), end_(end) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  ~ChannelState() {
    if (end_ == End::Senders) {
      queue_->close_senders();
    } else {
      queue_->close_receivers();
    }
  }

  ChannelQueue<T>& queue() const { return *queue_; }
  // A share of the queue that keeps it alive without counting as a handle.
  std::shared_ptr<ChannelCore> core() const { return queue_; }

 private:
  std::shared_ptr<ChannelQueue<T>> queue_;
  End end_;
};

template <class T>
expected<void, SendError> ChannelQueue<T>::send(T& value, const Clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  auto room = [&] { return values_.size() < capacity_ || receivers_gone(); };
  if (deadline == nullptr) {
    writable_.wait(lock, room);
  } else {
    writable_.wait_until(lock, *deadline, room);
  }
  return push_locked(lock, value);
}

template <class T>
expected<void, SendError> ChannelQueue<T>::try_send(T& value) {
  std::unique_lock lock(mutex_);
  return push_locked(lock, value);
}

template <class T>
expected<void, SendError> ChannelQueue<T>::push_locked(std::unique_lock<std::mutex>& lock, T& value) {
  if (receivers_gone()) return unexpected(SendError::Disconnected);
  if (values_.size() >= capacity_) return unexpected(SendError::Full);
  values_.push_back(std::move(value));
  queued_.store(values_.size(), std::memory_order_release);
  wake_waiters_locked(Interest::Recv);
  lock.unlock();
  readable_.notify_one();
  return {};
}

template <class T>
expected<T, RecvError> ChannelQueue<T>::recv(const Clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  auto arrived = [&] { return !values_.empty() || senders_gone(); };
  if (deadline == nullptr) {
    readable_.wait(lock, arrived);
  } else {
    readable_.wait_until(lock, *deadline, arrived);
  }
  return pop_locked(lock, RecvError::Timeout);
}

template <class T>
expected<T, RecvError> ChannelQueue<T>::try_recv() {
  std::unique_lock lock(mutex_);
  return pop_locked(lock, RecvError::Empty);
}

template <class T>
expected<T, RecvError> ChannelQueue<T>::pop_locked(std::unique_lock<std::mutex>& lock, RecvError when_empty) {
  if (values_.empty()) return unexpected(senders_gone() ? RecvError::Disconnected : when_empty);
  T value = std::move(values_.front());
  values_.pop_front();
  queued_.store(values_.size(), std::memory_order_release);
  wake_waiters_locked(Interest::Send);
  lock.unlock();
  writable_.notify_one();
  return expected<T, RecvError>(std::move(value));
}

template <class T>
void ChannelQueue<T>::close_receivers() {
  // Destroyed after the mutex is released: a queued value may hold handles
  // on this very channel, and releasing them takes the mutex again.
  std::deque<T> dropped;
  {
    std::lock_guard lock(mutex_);
    receivers_open_.store(false, std::memory_order_release);
    dropped.swap(values_);
    queued_.store(0, std::memory_order_release);
    wake_all_waiters_locked();
  }
  writable_.notify_all();
}

}  // namespace detail

template <class T>
expected<void, SendError> Sender<T>::send(T value) const {
  if (!state_) return unexpected(SendError::Disconnected);
  return state_->queue().send(value, nullptr);
}

template <class T>
expected<void, SendError> Sender<T>::send_until(T value, Clock::time_point deadline) const {
  if (!state_) return unexpected(SendError::Disconnected);
  return state_->queue().send(value, &deadline);
}

template <class T>
expected<void, SendError> Sender<T>::try_send(T&& value) const {
  if (!state_) return unexpected(SendError::Disconnected);
  return state_->queue().try_send(value);
}

template <class T>
bool Sender<T>::is_disconnected() const {
  return !state_ || state_->queue().receivers_gone();
}

template <class T>
expected<T, RecvError> Receiver<T>::recv() const {
  if (!state_) return unexpected(RecvError::Disconnected);
  return state_->queue().recv(nullptr);
}

template <class T>
expected<T, RecvError> Receiver<T>::try_recv() const {
  if (!state_) return unexpected(RecvError::Disconnected);
  return state_->queue().try_recv();
}

template <class T>
expected<T, RecvError> Receiver<T>::recv_until(Clock::time_point deadline) const {
  if (!state_) return unexpected(RecvError::Disconnected);
  return state_->queue().recv(&deadline);
}

template <class T>
bool Receiver<T>::is_disconnected() const {
  return !state_ || state_->queue().senders_gone();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto queue = std::make_shared<detail::ChannelQueue<T>>(capacity);
  std::pair<Sender<T>, Receiver<T>> ends;
  ends.first.state_ = std::make_shared<detail::ChannelState<T>>(queue, detail::End::Senders);
  ends.second.state_ = std::make_shared<detail::ChannelState<T>>(std::move(queue), detail::End::Receivers);
  return ends;
}

// An operation keeps its channel's queue alive (not its end: a select must
// not hold a channel open) and carries its registration node.
struct Select::Operation {
  Operation(std::shared_ptr<detail::ChannelCore> channel, detail::Interest interest) : channel(std::move(channel)) {
    waiter.interest = interest;
  }
  // An unconnected handle fails at once, so it counts as ready.
  bool ready() const { return !channel || channel->ready(waiter.interest); }

  std::shared_ptr<detail::ChannelCore> channel;
  detail::Waiter waiter;
};

template <class T>
std::size_t Select::add_recv(const Receiver<T>& receiver) {
  operations_.emplace_back(receiver.state_ ? receiver.state_->core() : nullptr, detail::Interest::Recv);
  return operations_.size() - 1;
}

template <class T>
std::size_t Select::add_send(const Sender<T>& sender) {
  operations_.emplace_back(sender.state_ ? sender.state_->core() : nullptr, detail::Interest::Send);
  return operations_.size() - 1;
}

namespace detail {

inline std::optional<std::size_t> first_fired(SignalList signals) {
  std::size_t index = 0;
  for (const SignalReceiver& signal : signals) {
    if (fired(signal)) return index;
    ++index;
  }
  return std::nullopt;
}

// Sleeps until one of `signals` or `operation` may be ready.
template <class AddOperation>
void wait_for_signal_or(SignalList signals, AddOperation add_operation) {
  Select select;
  for (const SignalReceiver& signal : signals) select.add_recv(signal);
  add_operation(select);
  select.wait();
}

}  // namespace detail

template <class T>
expected<void, Cut> send_unless(const Sender<T>& sender, std::type_identity_t<T> value, SignalList signals) {
  for (;;) {
    if (std::optional<std::size_t> signal = detail::first_fired(signals)) return unexpected(Cut{signal});
    expected<void, SendError> sent = sender.try_send(std::move(value));
    if (sent) return {};
    if (sent.error() == SendError::Disconnected) return unexpected(Cut{std::nullopt});
    detail::wait_for_signal_or(signals, [&](Select& select) { select.add_send(sender); });
  }
}

template <class T>
expected<T, Cut> recv_unless(const Receiver<T>& receiver, SignalList signals) {
  for (;;) {
    if (std::optional<std::size_t> signal = detail::first_fired(signals)) return unexpected(Cut{signal});
    expected<T, RecvError> value = receiver.try_recv();
    if (value) return std::move(*value);
    if (value.error() == RecvError::Disconnected) return unexpected(Cut{std::nullopt});
    detail::wait_for_signal_or(signals, [&](Select& select) { select.add_recv(receiver); });
  }
}

}  // namespace brindlex
