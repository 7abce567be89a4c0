// Bounded multi-producer channels, signals by closing, and a select over
// several channel operations.
//
// `make_channel<T>(capacity)` returns a connected Sender and Receiver. Both
// ends are copyable handles on one shared queue: the channel is closed for
// its receivers when the last Sender is released (values already queued can
// still be taken), and closed for its senders when the last Receiver is
// released. Every operation may be called from any thread.
//
// A signal is a channel of capacity 0 that nothing is ever sent on: it
// "fires" when its only sender is released (`make_signal`).
//
// A Select waits on several operations at once. When more than one is ready
// the one added first wins, which is how a stop signal listed first takes
// precedence. `wait` reports readiness only; the caller then performs the
// try_ operation, and loops if another thread took the value or slot first.
// send_unless and recv_unless are that loop for the common case: one
// channel operation that signals may cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace brindlex {

using Clock = std::chrono::steady_clock;

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {
class ChannelCore;  // mutex, wakers, and whether any sender and any receiver is left
template <class T>
class ChannelState;
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // not connected: every send fails Disconnected

  // Blocks while the channel is full. Disconnected when every receiver is
  // gone; the value is then dropped.
  expected<void, SendError> send(T value) const;
  // Never blocks. `value` is moved from only when the result is success.
  expected<void, SendError> try_send(T&& value) const;
  // As send, but Full once `deadline` passes with the channel still full;
  // the value is then dropped. A free slot is taken even past the deadline.
  expected<void, SendError> send_until(T value, Clock::time_point deadline) const;

  // All receivers are gone.
  bool is_disconnected() const;
  // Releases this handle now (as its destruction would).
  void reset() { state_.reset(); }

 private:
  template <class U>
  friend class Receiver;
  friend class Select;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  std::shared_ptr<detail::ChannelState<T>> state_;  // see channel_impl.h
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // not connected: every receive fails Disconnected

  // Blocks until a value arrives; Disconnected once every sender is gone and
  // the queue is empty.
  expected<T, RecvError> recv() const;
  // Empty or Disconnected without waiting.
  expected<T, RecvError> try_recv() const;
  // Timeout when `deadline` passes with nothing queued. A value already
  // queued is returned even when the deadline has passed.
  expected<T, RecvError> recv_until(Clock::time_point deadline) const;

  // Every sender is gone (a signal: it has fired). Values may still be queued.
  bool is_disconnected() const;
  void reset() { state_.reset(); }

 private:
  friend class Select;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Capacity 0 makes a channel on which every try_send is Full and every send
// blocks until the receivers are gone: use it only for signals.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// The element type of signals, which carry nothing.
struct Never {};
using SignalSender = Sender<Never>;
using SignalReceiver = Receiver<Never>;

std::pair<SignalSender, SignalReceiver> make_signal();
// True once the signal's sender has been released.
inline bool fired(const SignalReceiver& signal) { return signal.is_disconnected(); }

// Why a send_unless or recv_unless did not go through: `signal` is the
// index of the signal that fired, or none when the channel's other side
// has gone (for a receive, with nothing left queued).
struct Cut {
  std::optional<std::size_t> signal;
};

using SignalList = std::initializer_list<std::reference_wrapper<const SignalReceiver>>;

// Sends `value`, waiting while the channel is full, unless a signal of
// `signals` fires first. The signals are looked at before every try, in
// the order given, so one that has fired wins over a free slot; a channel
// with room costs no select. On a Cut the value is dropped.
template <class T>
expected<void, Cut> send_unless(const Sender<T>& sender, std::type_identity_t<T> value, SignalList signals);

// Receives the next value on the same terms: a fired signal wins over a
// queued value.
template <class T>
expected<T, Cut> recv_unless(const Receiver<T>& receiver, SignalList signals);

class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready when a value is queued or every sender is gone (a fired signal).
  template <class T>
  std::size_t add_recv(const Receiver<T>& receiver);
  // Ready when the queue has room or every receiver is gone.
  template <class T>
  std::size_t add_send(const Sender<T>& sender);

  // The index (order of adding, from 0) of the first ready operation.
  std::size_t wait();
  // As wait, or nullopt when `deadline` passes first.
  std::optional<std::size_t> wait_until(Clock::time_point deadline);
  // The first ready operation without waiting.
  std::optional<std::size_t> ready_now();

 private:
  struct Operation;
  std::vector<Operation> operations_;
};

}  // namespace brindlex

#include "base/channel_impl.h"
