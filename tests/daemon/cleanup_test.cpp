// The removal of a daemon's runtime files at its end, and the watchdog that
// forces the end when the shutdown does not finish.
#include "daemon/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "base/file_system.h"
#include "daemon/server.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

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
  cleanup_watchdog_main(done, files.guard);
  EXPECT_TRUE(exists_no_follow(files.registration_path));
  EXPECT_TRUE(exists_no_follow(files.socket_path));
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
  EXPECT_EXIT(cleanup_watchdog_main(done, files.guard), ::testing::ExitedWithCode(1),
              "^brindlex-pty cleanup timed out; forcing exit\n$");
  expect_runtime_files_removed();
}

TEST_F(CleanupWatchdogDeathTest, ForcesTheExitWhenTheShutdownOutlastsItsTime) {
  auto [done_sender, done] = make_channel<CleanupDone>(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(cleanup_watchdog_main(done, files.guard), ::testing::ExitedWithCode(1),
              "^brindlex-pty cleanup timed out; forcing exit\n$");
  EXPECT_GE(std::chrono::steady_clock::now() - started, cleanup_timeout);
  expect_runtime_files_removed();
}

}  // namespace
}  // namespace brindlex
