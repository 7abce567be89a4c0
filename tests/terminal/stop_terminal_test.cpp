#include "terminal/stop_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "terminal/spawn_terminal.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using namespace testing;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<TerminalHandle> spawn(TerminalCreate request, std::uint64_t id = 7) {
  Result<std::shared_ptr<TerminalHandle>> handle = spawn_terminal(id, 0, request, 65536);
  EXPECT_TRUE(handle.has_value()) << handle.error().to_string();
  return handle ? *handle : nullptr;
}

// Waits until the child has written `text` to `path`, its sign of being
// ready for what the test does next.
bool file_says(const std::string& path, const std::string& text) {
  return eventually([&] { return read_file(path) == text; });
}

TEST(StopTerminal, NamesItsThreadsAfterTheTerminal) {
  std::shared_ptr<TerminalHandle> handle = spawn(shell_command("exec sleep 1000"), 4242);
  ASSERT_TRUE(handle);
  {
    auto threads = handle->threads.lock();
    ASSERT_TRUE(threads->has_value());
    EXPECT_EQ((**threads)[actor_thread_index].name(), "brindlex-pty-actor-4242");
    EXPECT_EQ((**threads)[writer_thread_index].name(), "brindlex-pty-writer-4242");
    EXPECT_EQ((**threads)[reader_thread_index].name(), "brindlex-pty-reader-4242");
    EXPECT_EQ((**threads)[waiter_thread_index].name(), "brindlex-pty-wait-4242");
  }
  EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
}

TEST(StopTerminal, ConcurrentAndRepeatedStopsSignalTheChildOnce) {
  testing::TempDir directory;
  const std::string log = directory / "hangups";
  const std::string ready = directory / "ready";
  // Without echo the writer's end-of-input notice produces no output, so
  // the reader holds the terminal open and the kernel adds no hang-up of
  // its own: every hang-up the child sees is the stop's.
  std::shared_ptr<TerminalHandle> handle = spawn(shell_command(
      "stty -echo; trap 'echo hup >> " + log + "; kill $!; exit 0' HUP; sleep 1000 & echo up > " + ready + "; wait"));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(file_says(ready, "up\n"));

  std::vector<std::thread> stoppers;
  std::vector<int> results(4, -1);
  for (std::size_t i = 0; i < results.size(); ++i) {
    stoppers.emplace_back([&, i] { results[i] = stop_and_join_terminal(*handle).has_value() ? 1 : 0; });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  EXPECT_EQ(results, std::vector<int>(4, 1));
  EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
  EXPECT_EQ(read_file(log), "hup\n");
  EXPECT_TRUE(fired(handle->actor_done));
  EXPECT_FALSE(handle->threads.lock()->has_value());
}

TEST(StopTerminal, KillsAChildThatIgnoresTheHangupAfterTheGracePeriod) {
  testing::TempDir directory;
  const std::string ready = directory / "ready";
  std::shared_ptr<TerminalHandle> handle =
      spawn(shell_command("trap '' HUP; echo up > " + ready + "; exec sleep 1000"));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(file_says(ready, "up\n"));
  const auto started = Clock::now();
  EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
  const auto took = Clock::now() - started;
  EXPECT_GE(took, child_hangup_grace - 100ms);
  EXPECT_LT(took, child_hangup_grace + 3s);
  EXPECT_TRUE(fired(handle->waiter_done));
}

// A process the test started indirectly, killed when the test ends.
class StrayProcess {
 public:
  explicit StrayProcess(pid_t pid) : pid_(pid) {}
  StrayProcess(const StrayProcess&) = delete;
  StrayProcess& operator=(const StrayProcess&) = delete;
  ~StrayProcess() { kill_now(); }
  bool alive() const { return ::kill(pid_, 0) == 0; }
  void kill_now() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
};

// The number the child has written to `path` as one line.
std::optional<pid_t> pid_written_to(const std::string& path) {
  std::string text;
  if (!eventually([&] {
        text = read_file(path);
        return !text.empty() && text.back() == '\n';
      })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(text));
}

TEST(StopTerminal, AProcessLeftHoldingTheTerminalCannotHangTheStop) {
  testing::TempDir directory;
  const std::string ready = directory / "ready";
  // sh ignores the hang-up and is killed; sleep, its child, inherits the
  // ignored hang-up and holds the terminal open long after. Without echo
  // nothing answers the writer's end-of-input notice, so no output ends the
  // reader either.
  std::shared_ptr<TerminalHandle> handle =
      spawn(shell_command("stty -echo; trap '' HUP; sleep 1000 & echo $! > " + ready + "; wait"));
  ASSERT_TRUE(handle);
  std::optional<pid_t> grandchild = pid_written_to(ready);
  ASSERT_TRUE(grandchild.has_value());
  StrayProcess sleeper(*grandchild);

  auto stopped = make_signal();
  std::thread stopper([&, done = std::move(stopped.first)]() mutable {
    EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
    done.reset();
  });
  EXPECT_TRUE(fires_within(stopped.second, child_hangup_grace + child_kill_grace + 3s));
  EXPECT_TRUE(sleeper.alive());
  // Lets a stop that waits for the end of output finish, so a failure here
  // fails the test instead of hanging it.
  sleeper.kill_now();
  stopper.join();
  EXPECT_TRUE(fired(handle->actor_done));
  EXPECT_TRUE(fired(handle->waiter_done));
  EXPECT_FALSE(handle->threads.lock()->has_value());
}

TEST(StopTerminal, WriterReleaseGivesTheChildEndOfInput) {
  testing::TempDir directory;
  const std::string ready = directory / "ready";
  const std::string result = directory / "result";
  // The child outlives the hang-up, so only the end of its input can end
  // cat before the kill would.
  std::shared_ptr<TerminalHandle> handle =
      spawn(shell_command("trap '' HUP; echo up > " + ready + "; cat > /dev/null; echo eof > " + result));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(file_says(ready, "up\n"));
  const auto started = Clock::now();
  EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
  EXPECT_LT(Clock::now() - started, child_hangup_grace);
  EXPECT_EQ(read_file(result), "eof\n");
}

TEST(StopTerminal, AReapedChildIsNeverSignalled) {
  std::shared_ptr<TerminalHandle> handle = spawn(shell_command("exit 0"));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(fires_within(handle->waiter_done, 10s));
  Result<void> hangup = handle->killer.lock()->hangup();
  ASSERT_FALSE(hangup.has_value());
  EXPECT_NE(hangup.error().to_string().find("already reaped"), std::string::npos) << hangup.error().to_string();
  const auto started = Clock::now();
  EXPECT_TRUE(stop_and_join_terminal(*handle).has_value());
  EXPECT_LT(Clock::now() - started, child_hangup_grace);
}

TEST(StopTerminal, ReleasingAnUnstoppedHandleStopsIt) {
  testing::TempDir directory;
  const std::string ready = directory / "ready";
  std::shared_ptr<TerminalHandle> handle = spawn(shell_command("echo up > " + ready + "; exec sleep 1000"));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(file_says(ready, "up\n"));
  ChildKiller killer = *handle->killer.lock();
  SignalReceiver actor_done = handle->actor_done;
  handle.reset();
  EXPECT_TRUE(fired(actor_done));
  EXPECT_TRUE(killer.wait_exited(0ms));
}

}  // namespace
}  // namespace brindlex
