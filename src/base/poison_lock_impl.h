// Template definitions for poison_lock.h; include that header instead.
#pragma once

#include <exception>
#include <utility>

namespace brindlex {

template <class T, class Lock>
class PoisonGuard {
 public:
  // A moved-from lock owns nothing, so the destructor of the moved-from guard neither marks nor
  // unlocks.
  PoisonGuard(PoisonGuard&&) noexcept = default;
  PoisonGuard& operator=(PoisonGuard&&) noexcept = default;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

  // The count is compared with the one at entry, not with zero, so a guard taken in a destructor
  // during unwinding (count 1) marks only if a further exception raises it to 2. This body runs
  // before lock_ is destroyed, so the mark is set while the lock is still held.
  ~PoisonGuard() {
    // Leaving the critical section by unwinding is what marks the lock.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
      mark_->store(true, std::memory_order_release);
    }
  }

  // Whether the mark was set when the lock was taken.
  bool poisoned() const { return poisoned_; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <class>
  friend class PoisonMutex;
  template <class>
  friend class PoisonRwLock;

  PoisonGuard(Lock lock, T* value, std::atomic<bool>* mark)
      : lock_(std::move(lock)),
        value_(value),
        mark_(mark),
        exceptions_at_entry_(std::uncaught_exceptions()),
        poisoned_(mark->load(std::memory_order_acquire)) {}

  Lock lock_;
  // Not owned: this and mark_ point into the lock object, which must outlive the guard.
  T* value_;
  std::atomic<bool>* mark_;
  int exceptions_at_entry_;
  bool poisoned_;
};

template <class T>
PoisonGuard<T, std::unique_lock<std::mutex>> PoisonMutex<T>::lock() {
  return PoisonGuard<T, std::unique_lock<std::mutex>>(std::unique_lock(mutex_), &value_, &poisoned_);
}

template <class T>
PoisonGuard<const T, std::shared_lock<std::shared_mutex>> PoisonRwLock<T>::read() {
  // Readers hold the lock together and may set the mark at the same time, which the atomic allows.
  return PoisonGuard<const T, std::shared_lock<std::shared_mutex>>(std::shared_lock(mutex_), &value_, &poisoned_);
}

template <class T>
PoisonGuard<T, std::unique_lock<std::shared_mutex>> PoisonRwLock<T>::write() {
  return PoisonGuard<T, std::unique_lock<std::shared_mutex>>(std::unique_lock(mutex_), &value_, &poisoned_);
}

}  // namespace brindlex
