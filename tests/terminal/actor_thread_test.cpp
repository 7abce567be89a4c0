#include "terminal/actor_thread.h"

#include <gtest/gtest.h>

#include "terminal/spawn_terminal.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using namespace testing;

TEST(ActorThread, AFailedStartIsPrintedAndFailsTheSpawn) {
  ::testing::internal::CaptureStderr();
  // Zero columns pass the pseudo-terminal but not the actor's start.
  Result<std::shared_ptr<TerminalHandle>> handle = spawn_terminal(77, 0, shell_command("exec sleep 1000", 0), 65536);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "terminal actor stopped during initialization");
  EXPECT_EQ(printed, "terminal 77 actor failed: terminal dimensions must be positive\n");
}

TEST(ActorThread, ReleasesActorDoneWhenTheActorReturns) {
  auto actor_done = make_signal();
  ActorStart start;  // no size: the actor ends at its first step
  ::testing::internal::CaptureStderr();
  run_actor_thread(std::move(start), 5, std::move(actor_done.first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "terminal 5 actor failed: terminal dimensions must be positive\n");
  EXPECT_TRUE(fired(actor_done.second));
}

}  // namespace
}  // namespace brindlex
