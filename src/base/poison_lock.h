// Locks with a poisoned mark.
//
// The mark is set when a holder leaves its critical section by an exception
// instead of returning normally (a guard destroyed during unwinding). The
// lock stays usable; each caller decides what a marked lock means: fail with
// a message naming the lock, use it anyway, or skip an update.
//
//   auto info = terminal_info.write();
//   if (info.poisoned()) return;   // skip the update
//   info->output_tail = tail;
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace brindlex {

template <class T>
class PoisonMutex;
template <class T>
class PoisonRwLock;

// Access to the value under a held lock; releases it on destruction.
template <class T, class Lock>
class PoisonGuard;

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Blocks until held; the guard's poisoned() tells whether the mark was set
  // when it was taken.
  PoisonGuard<T, std::unique_lock<std::mutex>> lock();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  template <class, class>
  friend class PoisonGuard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
class PoisonRwLock {
 public:
  PoisonRwLock() = default;
  explicit PoisonRwLock(T value) : value_(std::move(value)) {}

  PoisonGuard<const T, std::shared_lock<std::shared_mutex>> read();
  PoisonGuard<T, std::unique_lock<std::shared_mutex>> write();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  template <class, class>
  friend class PoisonGuard;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace brindlex

#include "base/poison_lock_impl.h"
