/*
 * Runs real child processes to check how a Child, the ChildKiller handles taken from it and a
 * ChildRoster share one process. A killer may signal or watch the child while another thread waits
 * for it, but once wait() has reaped the child, signals must be refused, since its pid may then
 * belong to another process. Children are started through start_command or start_ready, or forked
 * directly to leave out the pidfd. The roster tests cover killing what is still held and what is
 * enlisted late.
 */
#include "pty/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/running_command.h"

namespace brindlex {
namespace {

using testing::RunningCommand;
using testing::shell_command;
using testing::start_command;
using testing::start_ready;

// A child forked here and handed over without a pidfd, as on kernels that
// lack them.
Child fork_without_pidfd(int exit_code, bool wait_for_signal) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The default action of SIGHUP ends the process inside pause(), so the exit below is not
    // reached in that case. _exit skips the exit handlers and buffered output the child copied
    // from the test process.
    if (wait_for_signal) ::pause();
    ::_exit(exit_code);
  }
  return Child(pid, UniqueFd());
}

TEST(ChildTest, KillerRefusesToSignalOnceReaped) {
  Result<RunningCommand> run = start_command(shell_command("exit 3"));
  ASSERT_TRUE(run);
  ChildKiller killer = run->child.killer();
  Result<std::uint32_t> code = run->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3u);
  std::string reaped = "child " + std::to_string(run->child.pid()) + " already reaped";
  Result<void> hangup = killer.hangup();
  ASSERT_FALSE(hangup);
  EXPECT_EQ(hangup.error().to_string(), reaped);
  // The refusal also holds for a copy made after the reaping, so copies have to see the same
  // reaped state.
  Result<void> kill = ChildKiller(killer).kill();
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().to_string(), reaped);
  EXPECT_TRUE(killer.wait_exited(std::chrono::milliseconds(0)));
  // Waiting again gives the same code rather than a second reap.
  EXPECT_EQ(*run->child.wait(), 3u);
}

TEST(ChildTest, KillerWithoutPidfdRefusesToSignalOnceReaped) {
  Child child = fork_without_pidfd(5, false);
  ChildKiller killer = child.killer();
  // Watching for the exit must leave the child unreaped, because the next line still collects its
  // code 5.
  EXPECT_TRUE(killer.wait_exited(std::chrono::seconds(10)));
  EXPECT_EQ(*child.wait(), 5u);
  Result<void> hangup = killer.hangup();
  ASSERT_FALSE(hangup);
  EXPECT_EQ(hangup.error().to_string(), "child " + std::to_string(child.pid()) + " already reaped");
}

TEST(ChildTest, KillerWithoutPidfdHangsUpALiveChild) {
  Child child = fork_without_pidfd(0, true);
  ChildKiller killer = child.killer();
  EXPECT_FALSE(killer.wait_exited(std::chrono::milliseconds(20)));
  ASSERT_TRUE(killer.hangup());
  // Death by a signal is reported as code 1.
  EXPECT_EQ(*child.wait(), 1u);
}

TEST(ChildTest, HangupFromAnotherThreadEndsAWaitingChild) {
  CommandSpec spec;
  spec.program = "sleep";
  spec.args = {"30"};
  Result<RunningCommand> run = start_command(spec);
  ASSERT_TRUE(run);
  ChildKiller killer = run->child.killer();
  EXPECT_EQ(killer.pid(), run->child.pid());
  Result<std::uint32_t> code = fail("not waited");
  std::thread waiter([&] { code = run->child.wait(); });
  // The waiter may already be blocked in wait() here, and neither this check nor the hangup may be
  // held up by it.
  EXPECT_FALSE(killer.wait_exited(std::chrono::milliseconds(20)));
  ASSERT_TRUE(killer.hangup());
  EXPECT_TRUE(killer.wait_exited(std::chrono::seconds(10)));
  // Joining comes before the read of code, which the other thread writes without a lock.
  waiter.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);
}

TEST(ChildTest, KillEndsAChildThatIgnoresHangup) {
  // "ready" is printed after the trap is set, so the hangup cannot arrive while it would still be
  // fatal.
  Result<RunningCommand> run = start_ready("trap '' HUP; echo ready; while :; do sleep 1; done");
  ASSERT_TRUE(run) << run.error().to_string();
  ChildKiller killer = run->child.killer();
  ASSERT_TRUE(killer.hangup());
  EXPECT_FALSE(killer.wait_exited(std::chrono::milliseconds(100)));
  ASSERT_TRUE(killer.kill());
  EXPECT_TRUE(killer.wait_exited(std::chrono::seconds(10)));
  EXPECT_EQ(*run->child.wait(), 1u);
}

TEST(ChildTest, EmptyHandlesFailCleanly) {
  Child child;
  EXPECT_FALSE(child.wait());
  EXPECT_FALSE(ChildKiller().hangup());
  EXPECT_FALSE(ChildKiller().wait_exited(std::chrono::milliseconds(0)));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted too, equally in each call, so comparisons of two
  // counts stay valid.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The roster kills what it holds, but holds no child for itself: one whose
// Child and killers are all gone takes its pidfd with it.
TEST(ChildRosterTest, KillsTheChildrenStillHeldAndKeepsNoneThatWasLetGo) {
  ChildRoster roster;
  Result<RunningCommand> kept = start_ready("trap '' HUP TERM; echo ready; exec sleep 1000");
  ASSERT_TRUE(kept) << kept.error().to_string();
  roster.enlist(kept->killer);
  const std::size_t descriptors = open_descriptors();
  {
    Result<RunningCommand> let_go = start_command(shell_command("exit 0"));
    ASSERT_TRUE(let_go) << let_go.error().to_string();
    roster.enlist(let_go->killer);
    EXPECT_EQ(*let_go->child.wait(), 0u);
  }
  // An extra descriptor here would mean that the roster kept the pidfd of the finished child open.
  EXPECT_EQ(open_descriptors(), descriptors);

  roster.kill_all();
  EXPECT_TRUE(kept->killer.wait_exited(std::chrono::seconds(10)));
  EXPECT_EQ(*kept->child.wait(), 1u);
}

// A start that was under way when all were killed enlists its child too
// late for that: the closed roster kills it at once.
TEST(ChildRosterTest, KillsAChildEnlistedAfterKillAllAtOnce) {
  ChildRoster roster;
  roster.kill_all();
  CommandSpec spec;
  spec.program = "sleep";
  spec.args = {"1000"};
  Result<RunningCommand> late = start_command(spec);
  ASSERT_TRUE(late) << late.error().to_string();
  roster.enlist(late->killer);
  ASSERT_TRUE(late->killer.wait_exited(std::chrono::seconds(10)));
  EXPECT_EQ(*late->child.wait(), 1u);
}

}  // namespace
}  // namespace brindlex
