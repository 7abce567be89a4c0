/*
 * Checks that a lock is marked as poisoned when an exception unwinds through a held guard, and not
 * by an ordinary release.
 */
#include "base/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brindlex {
namespace {

template <class Lock, class Take>
void fail_inside(Lock& lock, Take take) {
  try {
    // The guard lives inside the try block, so the throw destroys it during unwinding, before the
    // handler runs.
    auto guard = take(lock);
    throw std::runtime_error("callback failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonLockTest, MutexMarkedOnlyByUnwinding) {
  PoisonMutex<int> lock(1);
  { *lock.lock() = 2; }
  EXPECT_FALSE(lock.poisoned());
  fail_inside(lock, [](auto& l) { return l.lock(); });
  EXPECT_TRUE(lock.poisoned());
  // A poisoned lock can still be taken and keeps its value; the guard only reports the mark.
  auto guard = lock.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonLockTest, RwLockMarkedByFailingReaderOrWriter) {
  PoisonRwLock<int> by_writer(1);
  fail_inside(by_writer, [](auto& l) { return l.write(); });
  EXPECT_TRUE(by_writer.read().poisoned());

  PoisonRwLock<int> by_reader(1);
  fail_inside(by_reader, [](auto& l) { return l.read(); });
  EXPECT_TRUE(by_reader.write().poisoned());
}

}  // namespace
}  // namespace brindlex
