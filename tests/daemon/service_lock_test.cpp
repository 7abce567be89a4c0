// The lock on "service.lock" as start-up and the sweep take it, on a file
// opened a moment before: a stopping daemon unlinks its lock file and then
// lets go of it, so a lock on a file that lost its name in between guards
// nothing and must not count, for a second daemon nor for the sweep. And
// start-up's claim of the runtime directory, which may go away between the
// claim's steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/file_system.h"
#include "base/strings.h"
#include "daemon/server.h"
#include "daemon/sweep.h"
#include "runtime/runtime_dir.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::TempDir;

UniqueFd open_lock_file(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
}

bool lockable(const std::string& path) {
  UniqueFd file = open_lock_file(path);
  return file && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
}

// What a locker makes of the file: "locked" (and then the path's file is
// held), "none", or its error.
using Locker = std::function<Result<std::optional<UniqueFd>>(const std::string& dir, UniqueFd file)>;

std::string outcome(const Result<std::optional<UniqueFd>>& locked) {
  if (!locked) return locked.error().to_string();
  return *locked ? "locked" : "none";
}

TEST(ServiceLockTest, CountsOnlyALockOnTheFileThatStillHasTheName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, UniqueFd& other)> meanwhile;
    std::string start, sweep;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, UniqueFd&) {}, "locked", "locked"},
      {"unlinked", [](const std::string& path, UniqueFd&) { ASSERT_EQ(::unlink(path.c_str()), 0); }, "none", "none"},
      {"unlinked and made anew",
       [](const std::string& path, UniqueFd&) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_TRUE(open_lock_file(path));
       },
       "none", "none"},
      {"made anew and locked by another daemon",
       [](const std::string& path, UniqueFd& other) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         other = open_lock_file(path);
         ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
       },
       "none", "none"},
      {"locked by a live daemon",
       [](const std::string& path, UniqueFd& other) {
         other = open_lock_file(path);
         ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
       },
       "another brindlex-pty process already owns the service lock: Resource temporarily unavailable (os error 11)",
       "none"},
  };
  const std::pair<const char*, Locker> lockers[] = {
      {"start",
       [](const std::string& dir, UniqueFd file) {
         return lock_opened_service_file(std::move(file), join_path(dir, lock_file_name));
       }},
      {"sweep",
       [](const std::string& dir, UniqueFd file) {
         const UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return lock_candidate_file(opened, std::move(file));
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [locker_name, locker] : lockers) {
      SCOPED_TRACE(std::string(locker_name) + ", " + c.name);
      TempDir dir;
      const std::string path = join_path(dir.path(), lock_file_name);
      UniqueFd file = open_lock_file(path);
      ASSERT_TRUE(file);
      UniqueFd other;
      ASSERT_NO_FATAL_FAILURE(c.meanwhile(path, other));

      const Result<std::optional<UniqueFd>> locked = locker(dir.path(), std::move(file));
      EXPECT_EQ(outcome(locked), std::string_view(locker_name) == "start" ? c.start : c.sweep);
      if (locked && *locked) {
        EXPECT_FALSE(lockable(path)) << "the file at the path is held";
      }
    }
  }
}

// A stopping daemon or a sweep may remove the runtime directory between
// the steps of a claim: a claim that finds it gone does it all again, as
// often as service_lock_attempts allows; a runtime path that was never a
// directory is refused at once.
TEST(ClaimRuntimeDirTest, DoesItAllAgainWhenTheDirectoryGoesAwayMidWay) {
  struct Case {
    std::string name;
    bool file_in_place;
    std::optional<ClaimStep> removed_after;
    int removals;       // the first so many times the step is reached
    std::string fails;  // "" when the claim succeeds; `replaced` is followed by the path
    int attempts;       // the times the directory is made
  };
  const std::string replaced = "brindlex-pty service lock kept being replaced: ";
  const std::pair<const char*, ClaimStep> steps[] = {{"the directory is made", ClaimStep::DirectoryMade},
                                                     {"its mode is set", ClaimStep::ModeSet},
                                                     {"the lock file is opened", ClaimStep::LockFileOpened}};
  std::vector<Case> cases;
  for (const auto& [what, step] : steps) {
    cases.push_back({cat("removed once after ", what), false, step, 1, "", 2});
    cases.push_back({cat("removed after ", what, " every time"), false, step, service_lock_attempts, replaced,
                     service_lock_attempts});
  }
  cases.push_back({"a regular file at the runtime path", true, std::nullopt, 0, "Not a directory (os error 20)", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string runtime_dir = dir / "runtime/inst";
    const std::string path = join_path(runtime_dir, lock_file_name);
    if (c.file_in_place) dir.write_file("runtime/inst", "");
    int removals = 0;
    int attempts = 0;
    Result<UniqueFd> claimed = claim_runtime_dir(runtime_dir, [&](ClaimStep step) {
      if (step == ClaimStep::DirectoryMade) ++attempts;
      if (step != c.removed_after || removals == c.removals) return;
      ++removals;
      std::filesystem::remove_all(runtime_dir);
    });
    EXPECT_EQ(attempts, c.attempts);
    if (!claimed || !c.fails.empty()) {
      EXPECT_EQ(claimed ? "claimed" : claimed.error().to_string(), c.fails == replaced ? replaced + path : c.fails);
      continue;
    }
    const Result<bool> named = names_open_file(AT_FDCWD, path, claimed->get());
    EXPECT_TRUE(named && *named) << "the path names the claimed file";
    EXPECT_FALSE(lockable(path)) << "the file at the path is held";
    struct stat status {};
    ASSERT_EQ(::stat(runtime_dir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
}

}  // namespace
}  // namespace brindlex
