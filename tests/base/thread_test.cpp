/*
 * Checks a named thread's life: the name the kernel shows, how its end is reported, and what
 * joining, destroying or detaching the handle does. Signals serve as gates that hold a body in
 * place and as proof that its captures were destroyed.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/channel.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;

Clock::time_point soon() { return Clock::now() + 10s; }

std::string comm_of(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(NamedThreadTest, KernelSeesNameCutTo15Bytes) {
  auto [tid_tx, tid_rx] = make_channel<pid_t>(1);
  auto [gate_tx, gate_rx] = make_signal();
  // The body waits on the gate so that the thread still exists while its name is read from /proc.
  auto thread = NamedThread::start("brindlex-pty-actor-9007199254740991", [tid_tx = tid_tx, gate_rx = gate_rx] {
    (void)tid_tx.send(gettid());
    (void)gate_rx.recv();
  });
  ASSERT_TRUE(thread) << thread.error().to_string();
  EXPECT_EQ(thread->name(), "brindlex-pty-actor-9007199254740991");
  // Linux keeps 16 bytes for a thread name including the final zero, so 15 remain; the handle
  // keeps the full name.
  EXPECT_EQ(comm_of(*tid_rx.recv()), "brindlex-pty-ac");
  gate_tx.reset();
  EXPECT_EQ(thread->join(), ThreadEnd::Normal);
}

TEST(NamedThreadTest, FailingBodyEndsAbnormallyAndReleasesWhatItHeld) {
  auto [done_tx, done_rx] = make_signal();
  auto owned = std::make_unique<int>(1);  // the body is move-only
  auto thread = NamedThread::start(
      "failing", [done_tx = done_tx, owned = std::move(owned)] { throw std::runtime_error("callback failed"); });
  ASSERT_TRUE(thread);
  // Drops the test's own sender, so the copy in the body is the last one and its destruction fires
  // the signal.
  done_tx.reset();
  // The body's captures go with the thread's end, before anyone joins.
  EXPECT_EQ(done_rx.recv_until(soon()).error(), RecvError::Disconnected);
  EXPECT_EQ(thread->join(), ThreadEnd::Abnormal);
  EXPECT_FALSE(thread->joinable());
  // Joining again is allowed and repeats the first result.
  EXPECT_EQ(thread->join(), ThreadEnd::Abnormal);
}

TEST(NamedThreadTest, DestroyingHandleJoins) {
  std::atomic<bool> finished{false};
  auto [gate_tx, gate_rx] = make_signal();
  {
    auto thread = NamedThread::start("joined", [&finished, gate_rx = gate_rx] {
      (void)gate_rx.recv();
      finished = true;
    });
    ASSERT_TRUE(thread);
    // Must come before the scope closes, or the joining destructor would wait for a body still
    // held at the gate.
    gate_tx.reset();
  }
  EXPECT_TRUE(finished);
}

TEST(NamedThreadTest, DetachedThreadRunsOnUnowned) {
  auto [gate_tx, gate_rx] = make_signal();
  auto [done_tx, done_rx] = make_signal();
  auto thread = NamedThread::start("", [gate_rx = gate_rx, done_tx = done_tx] { (void)gate_rx.recv(); });
  ASSERT_TRUE(thread);
  // After the detach nothing can be joined, so the body's copy of this sender is the only sign
  // that the thread has ended.
  done_tx.reset();
  thread->detach();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(thread->name(), "");
  gate_tx.reset();
  EXPECT_EQ(done_rx.recv_until(soon()).error(), RecvError::Disconnected);
}

}  // namespace
}  // namespace brindlex
