// The removal of a daemon's runtime files at its end, and the watchdog that
// forces the end when the shutdown does not finish, killing the terminal
// children that no stop will end any more.
#include "daemon/cleanup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "base/strings.h"
#include "daemon/server.h"
#include "registry/terminal_registry.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool exists_no_follow(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

Registration registration_named(std::string instance_id, const std::string& socket) {
  return Registration{std::move(instance_id), 1, protocol_version, socket, "token", registration_features()};
}

// A runtime directory as a running daemon keeps it: its "service.json", its
// "service.lock" and its bound socket.
struct RuntimeFiles {
  TempDir dir;
  std::string runtime_dir = dir.make_dir("inst");
  std::string socket_path = dir / "daemon.sock";
  std::string registration_path = join_path(runtime_dir, registration_file_name);
  std::string lock_path = join_path(runtime_dir, lock_file_name);
  UniqueFd listener;
  CleanupGuard guard;

  RuntimeFiles() {
    Result<UniqueFd> bound = bind_listener(socket_path);
    EXPECT_TRUE(bound) << bound.error().to_string();
    if (bound) listener = std::move(*bound);
    Result<SocketIdentity> identity = stat_socket_identity(socket_path);
    EXPECT_TRUE(identity) << identity.error().to_string();
    guard = CleanupGuard{runtime_dir, registration_named("0123456789abcdef0123456789abcdef", socket_path),
                         identity ? *identity : SocketIdentity{}};
    EXPECT_TRUE(write_registration(runtime_dir, guard.registration));
    dir.write_file("inst/service.lock", "");
  }
};

TEST(RemoveRuntimeFilesTest, RemovesOnlyWhatIsStillThisDaemons) {
  struct Case {
    const char* what;
    std::function<void(RuntimeFiles&)> change;
    bool registration_kept, socket_kept, directory_kept;
  };
  const Case cases[] = {
      {"nothing changed", [](RuntimeFiles&) {}, false, false, false},
      {"service.json of another instance",
       [](RuntimeFiles& files) {
         ASSERT_EQ(::unlink(files.registration_path.c_str()), 0);
         ASSERT_TRUE(write_registration(files.runtime_dir,
                                        registration_named("ffffffffffffffffffffffffffffffff", files.socket_path)));
       },
       true, false, true},
      {"unreadable service.json",
       [](RuntimeFiles& files) { files.dir.write_file("inst/service.json", "{not json", 0600); }, true, false, true},
      // The new file is bound while the old socket still holds its inode, so
      // the two cannot share one.
      {"socket replaced by another",
       [](RuntimeFiles& files) {
         Result<UniqueFd> other = bind_listener(files.dir / "other.sock");
         ASSERT_TRUE(other);
         ASSERT_EQ(std::rename((files.dir / "other.sock").c_str(), files.socket_path.c_str()), 0);
       },
       false, true, false},
      {"a file of someone else in the runtime directory",
       [](RuntimeFiles& files) { files.dir.write_file("inst/notes.txt", "mine"); }, false, false, true},
  };
  for (const Case& c : cases) {
    RuntimeFiles files;
    c.change(files);
    Result<void> removed = remove_runtime_files(files.guard);
    EXPECT_TRUE(removed) << c.what << ": " << removed.error().to_string();
    EXPECT_EQ(exists_no_follow(files.registration_path), c.registration_kept) << c.what;
    EXPECT_EQ(exists_no_follow(files.socket_path), c.socket_kept) << c.what;
    EXPECT_FALSE(exists_no_follow(files.lock_path)) << c.what;
    EXPECT_EQ(exists_no_follow(files.runtime_dir), c.directory_kept) << c.what;
  }
}

TEST(CleanupWatchdogTest, ReturnsWhenTheShutdownFinishesInTime) {
  RuntimeFiles files;
  auto [done_sender, done] = make_channel<CleanupDone>(1);
  ASSERT_TRUE(done_sender.send(CleanupDone{}));
  ChildRoster children;
  cleanup_watchdog_main(done, files.guard, children);
  EXPECT_TRUE(exists_no_follow(files.registration_path));
  EXPECT_TRUE(exists_no_follow(files.socket_path));
}

// A writer that returns at once, and one that blocks (as on a stalled
// mount) until the test lets it go after its assertions. The call runs on
// a thread of the test's, so that a call that waits for the writer fails
// the test instead of hanging it.
TEST(WriteLineWithinTest, ReturnsOnceTheWriteIsDoneOrAtTheLimit) {
  struct Case {
    const char* what;
    bool blocks;
    std::chrono::milliseconds limit, at_least, at_most;
  };
  const Case cases[] = {
      {"a writer that never returns", true, forced_exit_line_limit, forced_exit_line_limit, 600ms},
      {"a writer that returns at once", false, 10s, 0ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [release_sender, release] = make_signal();
    auto [line_sender, lines] = make_channel<std::string>(1);
    auto writer = [blocks = c.blocks, release = release, line_sender = std::move(line_sender)](std::string_view line) {
      (void)line_sender.send(std::string(line));
      if (blocks) (void)release.recv();
    };
    auto [returned_sender, returned] = make_signal();
    Clock::duration took{};
    std::thread caller([&, returned_sender = std::move(returned_sender), writer = std::move(writer)]() mutable {
      const Clock::time_point started = Clock::now();
      write_line_within("brindlex-pty cleanup timed out; forcing exit", std::move(writer), c.limit);
      took = Clock::now() - started;
      returned_sender.reset();
    });
    Select select;
    select.add_recv(returned);
    const bool in_time = select.wait_until(Clock::now() + 2s).has_value();
    EXPECT_TRUE(in_time) << "still waiting for the writer";
    const auto given = lines.recv_until(Clock::now() + 5s);
    EXPECT_EQ(given ? *given : "no line", "brindlex-pty cleanup timed out; forcing exit");

    release_sender.reset();
    caller.join();
    if (in_time) {
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, c.at_most);
    }
    // The writer's thread has let go of all that is the test's.
    EXPECT_EQ(lines.recv_until(Clock::now() + 5s).error(), RecvError::Disconnected);
  }
}

// The child of the death test is a fork of this process, so the files it
// removes are the test's own.
class CleanupWatchdogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  void expect_runtime_files_removed() {
    EXPECT_FALSE(exists_no_follow(files.registration_path));
    EXPECT_FALSE(exists_no_follow(files.socket_path));
    EXPECT_FALSE(exists_no_follow(files.runtime_dir));
  }

  RuntimeFiles files;
};

TEST_F(CleanupWatchdogDeathTest, ForcesTheExitAtOnceWhenTheShutdownFailed) {
  auto [done_sender, done] = make_channel<CleanupDone>(1);
  done_sender.reset();
  ChildRoster children;
  EXPECT_EXIT(cleanup_watchdog_main(done, files.guard, children), ::testing::ExitedWithCode(1),
              "^brindlex-pty cleanup timed out; forcing exit\n$");
  expect_runtime_files_removed();
}

TEST_F(CleanupWatchdogDeathTest, ForcesTheExitWhenTheShutdownOutlastsItsTime) {
  auto [done_sender, done] = make_channel<CleanupDone>(1);
  ChildRoster children;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(cleanup_watchdog_main(done, files.guard, children), ::testing::ExitedWithCode(1),
              "^brindlex-pty cleanup timed out; forcing exit\n$");
  EXPECT_GE(std::chrono::steady_clock::now() - started, cleanup_timeout);
  expect_runtime_files_removed();
}

// For the life of the test, the orphans of a death test's child become
// this process's children: a terminal child that outlives the daemon is
// then one of them, to be waited for, and killed when it outlives the test,
// by pid without any risk of hitting another process (a child's pid is not
// given out again before its parent reaps it).
class AdoptedOrphans {
 public:
  AdoptedOrphans() : adopting_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~AdoptedOrphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool adopting() const { return adopting_; }

  // Whether the child `pid` of the death test's child has ended within
  // `timeout`. One that was reaped before the death test's child ended is
  // no child of this process, and has ended; an adopted one is reaped
  // either way, killed first when it still runs.
  static bool ended_within(pid_t pid, std::chrono::milliseconds timeout) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    pollfd ended{pidfd.get(), POLLIN, 0};
    const bool in_time = pidfd && ::poll(&ended, 1, static_cast<int>(timeout.count())) > 0;
    if (!in_time) (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return in_time;
  }

 private:
  bool adopting_;
};

// Runs in the death test's child: terminals whose children ignore the
// hang-up and SIGTERM, so that only a kill ends them (one of them floods
// its terminal, with a text that says it is ready, as the replay may have
// lost the first lines), their pids to "pids" in `dir`, one a line, once
// each is ready; then the watchdog with a shutdown that never reports back,
// as when every stop is held up before its kill.
void watch_a_shutdown_that_outlasts_its_time(const TempDir& dir, const CleanupGuard& guard) {
  TerminalRegistry registry;
  std::string pids;
  for (const char* script :
       {"trap '' HUP TERM; echo ready; exec sleep 1000", "trap '' HUP TERM; echo ready; exec sleep 1000",
        "trap '' HUP TERM; while :; do echo ready; done"}) {
    Result<TerminalInfo> created = registry.create_terminal(testing::shell_command(script));
    if (!created || !created->pid) {
      print_error_line(created ? "no pid" : created.error().to_string());
      ::_exit(2);
    }
    const bool ready = testing::eventually([&] {
      Result<ReplayChunk> replay = registry.replay_terminal(created->id, 0);
      return replay && replay->data.find("ready") != std::string::npos;
    });
    if (!ready) {
      print_error_line("a child never got ready");
      ::_exit(2);
    }
    pids += cat(*created->pid, "\n");
  }
  dir.write_file("pids", pids);
  auto [done_sender, done] = make_channel<CleanupDone>(1);
  cleanup_watchdog_main(done, guard, *registry.children());
}

// The line alone, but for the reports of ThreadSanitizer's build, which
// counts the threads that the forced exit leaves unjoined as leaked (those
// of the killed children have ended by then); any other report fails.
const std::string forced_exit_text =
    cat("^brindlex-pty cleanup timed out; forcing exit\n", testing::thread_leak_reports, "$");

TEST_F(CleanupWatchdogDeathTest, KillsEveryTerminalChildBeforeTheForcedExit) {
  AdoptedOrphans orphans;
  ASSERT_TRUE(orphans.adopting());
  EXPECT_EXIT(watch_a_shutdown_that_outlasts_its_time(files.dir, files.guard), ::testing::ExitedWithCode(1),
              forced_exit_text);
  expect_runtime_files_removed();

  std::ifstream pids(files.dir / "pids");
  std::vector<pid_t> children;
  for (pid_t pid = 0; pids >> pid;) children.push_back(pid);
  EXPECT_EQ(children.size(), 3u);
  for (pid_t pid : children) {
    EXPECT_TRUE(AdoptedOrphans::ended_within(pid, 2s)) << "child " << pid << " outlived the daemon";
  }
}

}  // namespace
}  // namespace brindlex
