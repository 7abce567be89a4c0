/*
 * Tests the sweep that removes the runtime directories dead daemons left beside a daemon's own,
 * along with their sockets. The fixture builds a private parent directory and socket directory;
 * each test makes siblings in it, ages them past the sweep's limit, runs the sweep on `own` and
 * checks what is left and what was printed on standard error. Two tests stop the sweep midway with
 * a file lease and change a directory under it. The last tests call the sweep's rules directly:
 * socket removal, file names, process liveness and registration parsing. Ages are set after a
 * directory's last change, since adding or removing an entry makes it young again.
 */
#include "daemon/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "base/file_system.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unix_socket.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_lease.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteLease;

// A process id that named a process a moment ago and names none now.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // `_exit` leaves without running exit handlers or flushing stdio buffers copied from the test
  // process, which could print its output twice. The parent then reaps the child: an unreaped
  // zombie would still hold its process id and look alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A Unix socket file at `path`, left behind as a dead daemon leaves it.
void make_socket_file(const std::string& path) {
  // The descriptor closes on return, but closing a bound Unix socket does not unlink its path, so
  // the file stays with nobody listening.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<UnixSocketAddress> address = unix_socket_address(path);
  ASSERT_TRUE(address) << address.error().to_string();
  // bind creates the file and fails if anything already has that name, so a test that uses a path
  // twice must clear it in between.
  ASSERT_EQ(::bind(socket.get(), address->get(), address->length), 0) << path;
}

void write_file_at(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// lstat looks at the entry itself, so a symbolic link counts as there even when its target is
// gone.
bool exists_no_follow(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A negative age gives a time in the future: -300s sets the clock's now plus 300 seconds. The time
// goes on a link itself, not on its target.
void set_age(const std::string& path, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec then{now.tv_sec - age.count(), now.tv_nsec};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Maps each name to its kind, for comparing a directory before and after a sweep. A directory that
// cannot be opened gives an empty map instead of an exception.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    // The link test comes first because is_directory follows links and would call a link to a
    // directory "dir". Whatever is neither is "file", a FIFO or socket included.
    names[entry.path().filename()] = entry.is_symlink() ? "link" : entry.is_directory() ? "dir" : "file";
  }
  return names;
}

// A parent of runtime directories holding this daemon's own, a socket
// directory of its own, and what each test puts beside them.
class SweepTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and depend on it: the directories need `root`, and
  // socket_dir() must run after the environment variable is set, or `sockets` would lie outside
  // the test's tree.
  TempDir root;
  std::string parent = root.make_dir("state");
  std::string own = root.make_dir("state/own");
  ScopedEnv socket_base{"BRINDLEX_PTY_SOCKET_DIR", root / "sockets"};
  std::string sockets = socket_dir().value();

  void SetUp() override { std::filesystem::create_directories(sockets); }

  std::string sibling(const std::string& name) const { return join_path(parent, name); }

  // Resolves the directory first, so it has to exist. Tests that expect a directory to be removed
  // take its socket path before the sweep.
  std::string socket_path_of(const std::string& dir) const {
    return socket_path_for(sockets, canonical_path(dir).value()).value();
  }

  Registration registration_of(const std::string& dir, std::uint32_t pid) const {
    return Registration{random_hex_id(),        pid, protocol_version, socket_path_of(dir), random_hex_id(),
                        registration_features()};
  }

  // A directory of a daemon that died: its files, its socket, an old time.
  std::string make_stale(const std::string& name, bool with_lock = true, bool with_registration = true) {
    const std::string dir = root.make_dir("state/" + name);
    if (with_lock) root.write_file("state/" + name + "/service.lock", "");
    // EXPECT rather than ASSERT, here and in the helpers below, because ASSERT returns without a
    // value and does not compile in a function that returns one.
    if (with_registration) {
      EXPECT_TRUE(write_registration(dir, registration_of(dir, dead_pid())));
    }
    make_socket_file(socket_path_of(dir));
    // Last, because each file written above renewed the directory's modification time. The socket
    // lies in `sockets` and does not count.
    set_age(dir, 700s);
    return dir;
  }

  // The sweep's standard error.
  std::string sweep() {
    ::testing::internal::CaptureStderr();
    sweep_stale_runtime_dirs(own);
    return ::testing::internal::GetCapturedStderr();
  }

  // The sweep's standard error when a lease holds it at its open of
  // `lock_path` while `meanwhile` changes the directory; none when no lease
  // is to be had. `unstick` frees a sweep that does not end in time after.
  std::optional<std::string> sweep_held_at_open(
      const std::string& lock_path, const std::function<void()>& meanwhile,
      const std::function<void()>& unstick = [] {}) {
    WriteLease lease(lock_path);
    // Returns before the capture starts, so a skipped test leaves no capture open.
    if (!lease.taken()) return std::nullopt;
    ::testing::internal::CaptureStderr();
    // The future allows a wait with a time limit, which joining a thread does not.
    std::packaged_task<void()> task([this] { sweep_stale_runtime_dirs(own); });
    std::future<void> swept = task.get_future();
    std::thread sweeper(std::move(task));
    // A failure here must not leave the function: destroying a thread that was not joined ends the
    // whole process.
    EXPECT_TRUE(lease.await_open(10s)) << "the sweep never opened the lock file";
    meanwhile();
    lease.release();
    if (swept.wait_for(10s) == std::future_status::timeout) {
      ADD_FAILURE() << "the sweep did not end once the lease was given up";
      // Has to come before the join, which would otherwise wait forever on a stuck sweep.
      unstick();
    }
    sweeper.join();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SweepTest, RemovesAStaleDirectoryAndItsSocketQuietly) {
  const std::string stale = make_stale("stale");
  const std::string socket = socket_path_of(stale);
  root.write_file("state/stale/service.0123.tmp", "partial");
  root.write_file("state/stale/service.tmp", "");
  // Set again, since the two temporary files just written made the directory young.
  set_age(stale, 700s);
  const std::string lock_only = make_stale("lock-only", true, false);
  const std::string lock_only_socket = socket_path_of(lock_only);
  // Makes `own` as old as the stale ones, so its age does not spare it.
  set_age(own, 700s);

  EXPECT_EQ(sweep(), "");
  EXPECT_FALSE(exists_no_follow(stale));
  EXPECT_FALSE(exists_no_follow(socket));
  EXPECT_FALSE(exists_no_follow(lock_only));
  EXPECT_FALSE(exists_no_follow(lock_only_socket));
  EXPECT_TRUE(exists_no_follow(own)) << "its own directory stays, locked or not";
}

TEST_F(SweepTest, LeavesEverythingButStaleRuntimeDirectoriesAlone) {
  TempDir outside;
  const std::string outside_stale = outside.make_dir("stale");
  outside.write_file("stale/service.lock", "");
  set_age(outside_stale, 700s);
  outside.write_file("foreign", "keep me");
  // Declared outside the cases so that the descriptor, and with it the lock, lasts until after the
  // sweep.
  UniqueFd live_lock;

  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> arrange;
  };
  // Each case starts as a directory the sweep would remove and changes one thing about it. With
  // 300s kept here and 700s removed elsewhere, the age limit must lie between the two.
  const Case cases[] = {
      {"young", [&](const std::string& dir) { set_age(dir, 300s); }},
      {"from the future", [&](const std::string& dir) { set_age(dir, -300s); }},
      {"a foreign file",
       [&](const std::string& dir) {
         write_file_at(dir + "/notes.txt", "");
         set_age(dir, 700s);
       }},
      {"a subdirectory",
       [&](const std::string& dir) {
         // The name is one a runtime file may have, so only the entry's type can save the
         // directory.
         std::filesystem::create_directory(dir + "/service.tmp");
         set_age(dir, 700s);
       }},
      {"a linked registration",
       [&](const std::string& dir) {
         std::filesystem::remove(dir + "/service.json");
         std::filesystem::create_symlink(outside / "foreign", dir + "/service.json");
         set_age(dir, 700s);
       }},
      {"a FIFO for a registration",
       [&](const std::string& dir) {
         std::filesystem::remove(dir + "/service.json");
         ASSERT_EQ(::mkfifo((dir + "/service.json").c_str(), 0600), 0);
         set_age(dir, 700s);
       }},
      {"a live daemon's lock",
       [&](const std::string& dir) {
         // A lock on a separate open of the file conflicts even within this process.
         live_lock.reset(::open((dir + "/service.lock").c_str(), O_RDWR | O_CLOEXEC));
         // No new set_age is needed: opening and locking an existing file leaves the directory's
         // modification time alone.
         ASSERT_EQ(::flock(live_lock.get(), LOCK_EX | LOCK_NB), 0);
       }},
      {"no lock, a live process",
       [&](const std::string& dir) {
         std::filesystem::remove(dir + "/service.lock");
         ASSERT_TRUE(write_registration(dir, registration_of(dir, static_cast<std::uint32_t>(::getpid()))));
         set_age(dir, 700s);
       }},
      {"no lock, no readable registration",
       [&](const std::string& dir) {
         std::filesystem::remove(dir + "/service.lock");
         // Without a lock file or a process id to read, nothing shows that the daemon is dead, so
         // the directory stays.
         write_file_at(dir + "/service.json", "{");
         set_age(dir, 700s);
       }},
  };
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const Case& c : cases) {
    const std::string dir = make_stale(c.name);
    c.arrange(dir);
    // Taken after the change, so it includes what the case added or removed.
    before[dir] = contents(dir);
  }
  std::filesystem::create_symlink(outside_stale, sibling("link to a stale directory"));
  root.write_file("state/a plain file", "");
  set_age(sibling("a plain file"), 700s);

  EXPECT_EQ(sweep(), "");
  for (const auto& [dir, names] : before) {
    EXPECT_EQ(contents(dir), names) << dir;
    EXPECT_TRUE(exists_no_follow(socket_path_of(dir))) << dir;
  }
  EXPECT_TRUE(exists_no_follow(sibling("link to a stale directory")));
  EXPECT_EQ(contents(outside_stale), (std::map<std::string, std::string>{{"service.lock", "file"}}));
  EXPECT_TRUE(exists_no_follow(outside / "foreign"));
  EXPECT_TRUE(exists_no_follow(sibling("a plain file")));
}

TEST_F(SweepTest, DirectoryWithoutLockGoesOnlyWhenItsProcessIsGone) {
  const std::string dead = make_stale("dead", false);
  const std::string alive = make_stale("alive", false);
  // Process 1 is there, whether this user may signal it or not.
  ASSERT_TRUE(write_registration(alive, registration_of(alive, 1)));
  // Writing the registration anew made the directory young, and it would then be kept for its age
  // instead of its process.
  set_age(alive, 700s);

  EXPECT_EQ(sweep(), "");
  EXPECT_FALSE(exists_no_follow(dead));
  EXPECT_TRUE(exists_no_follow(alive));
}

TEST_F(SweepTest, ASocketPathHoldingSomethingElseIsLeftWhileTheDirectoryGoes) {
  const std::string with_file = make_stale("with-file");
  const std::string file_path = socket_path_of(with_file);
  // The socket has to go first, since a socket file cannot be opened for writing as a plain file.
  std::filesystem::remove(file_path);
  write_file_at(file_path, "not a socket");

  // A registration naming a socket that is not where this directory's
  // daemon would have bound it: someone else's socket.
  const std::string elsewhere = make_stale("elsewhere", true, false);
  const std::string foreign_socket = join_path(sockets, "foreign.sock");
  make_socket_file(foreign_socket);
  Registration registration = registration_of(elsewhere, dead_pid());
  registration.socket = foreign_socket;
  ASSERT_TRUE(write_registration(elsewhere, registration));
  set_age(elsewhere, 700s);

  EXPECT_EQ(sweep(), "");
  EXPECT_FALSE(exists_no_follow(with_file));
  EXPECT_TRUE(exists_no_follow(file_path));
  EXPECT_FALSE(exists_no_follow(elsewhere));
  EXPECT_TRUE(exists_no_follow(foreign_socket));
}

TEST_F(SweepTest, PrintsAFailureAndGoesOnWithTheNextDirectory) {
  // Without a registration the sweep must derive the socket path from the environment, which is
  // about to be made unusable.
  const std::string unknown_socket = make_stale("unknown-socket", true, false);
  const std::string stale = make_stale("stale");
  const auto before = contents(unknown_socket);
  ScopedEnv bad_socket_base("BRINDLEX_PTY_SOCKET_DIR", std::string("relative"));

  EXPECT_EQ(sweep(), cat("brindlex-pty could not remove stale runtime ", unknown_socket,
                         ": BRINDLEX_PTY_SOCKET_DIR must be an absolute path\n"));
  // Nothing is missing, so the failure came before any file was removed.
  EXPECT_EQ(contents(unknown_socket), before);
  EXPECT_FALSE(exists_no_follow(stale)) << "its registration names its socket";
}

// A FIFO can take the place of a registration after the listing has seen
// none: the lease on "service.lock" holds the sweep right after its listing
// while the FIFO is made. The sweep must not wait on it; the directory, no
// longer empty once its runtime files are gone, is printed, and the next
// one is swept.
TEST_F(SweepTest, ARegistrationThatBecameAFifoDoesNotHoldTheSweep) {
  const std::string late_fifo = make_stale("late-fifo", true, false);
  const std::string fifo = late_fifo + "/service.json";
  const std::string stale = make_stale("stale");

  // If the sweep hangs reading the FIFO, opening its write end lets that open finish. With
  // O_NONBLOCK the writer itself fails at once when no reader is waiting.
  const std::optional<std::string> printed = sweep_held_at_open(
      late_fifo + "/service.lock", [&] { EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0); },
      [&] { UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
  if (!printed) GTEST_SKIP() << "no lease to be had on this file system";

  EXPECT_EQ(*printed,
            cat("brindlex-pty could not remove stale runtime ", late_fifo, ": Directory not empty (os error 39)\n"));
  // The lock file is gone, and the FIFO shows as "file" because contents() has no kind of its own
  // for it.
  EXPECT_EQ(contents(late_fifo), (std::map<std::string, std::string>{{"service.json", "file"}}));
  EXPECT_FALSE(exists_no_follow(stale));
}

// A daemon stops while the sweep opens its lock file, and a new one
// starts in the same directory: the sweep's open, held by the lease, gets
// the old file, which the stopping daemon unlinks, and the new daemon
// makes and locks another. The lock the sweep then takes on the old file
// guards nothing; the directory is in use and stays as it is.
TEST_F(SweepTest, ALockFileMadeAnewWhileTheSweepOpenedItKeepsTheDirectory) {
  const std::string restarted = make_stale("restarted");
  const std::string lock_path = restarted + "/service.lock";
  const std::string socket = socket_path_of(restarted);
  const std::string stale = make_stale("stale");
  UniqueFd new_daemon_lock;
  std::map<std::string, std::string> before;

  // The order matters: after the unlink, the same name gets a new file, whose lock does not
  // conflict with one on the old file. `before` is taken last, so it describes the new daemon's
  // directory.
  const std::optional<std::string> printed = sweep_held_at_open(lock_path, [&] {
    EXPECT_EQ(::unlink(lock_path.c_str()), 0);
    new_daemon_lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    EXPECT_EQ(::flock(new_daemon_lock.get(), LOCK_EX | LOCK_NB), 0);
    before = contents(restarted);
  });
  if (!printed) GTEST_SKIP() << "no lease to be had on this file system";

  EXPECT_EQ(*printed, "");
  EXPECT_EQ(contents(restarted), before);
  EXPECT_TRUE(exists_no_follow(socket));
  EXPECT_FALSE(exists_no_follow(stale));
}

TEST_F(SweepTest, EndsQuietlyWithoutAListableParent) {
  const std::string stale = make_stale("stale");
  ::testing::internal::CaptureStderr();
  sweep_stale_runtime_dirs(root / "missing/own");
  sweep_stale_runtime_dirs("/");
  sweep_stale_runtime_dirs("");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(exists_no_follow(stale));
}

TEST(StaleSocketTest, RemovesOnlyTheUsersSocketOfThatName) {
  TempDir root;
  ScopedEnv socket_base("BRINDLEX_PTY_SOCKET_DIR", root / "sockets");
  const std::string sockets = socket_dir().value();
  std::filesystem::create_directories(sockets);
  const std::string canonical = "/state/brindlex/pty/gone";
  const std::string path = socket_path_for(sockets, canonical).value();
  // Process 1 is alive, yet the socket below is removed: remove_stale_socket does not check the
  // process, so its caller must first know that the daemon is gone.
  Registration registration{"i", 1, 7, path, "t", {}};

  EXPECT_TRUE(remove_stale_socket(canonical, std::nullopt)) << "nothing there";
  // The outcome is the same whether the path is derived or read from a registration that names the
  // same one.
  for (const std::optional<Registration>& named : {std::optional<Registration>(), std::optional(registration)}) {
    make_socket_file(path);
    ASSERT_TRUE(remove_stale_socket(canonical, named));
    EXPECT_FALSE(exists_no_follow(path));
  }
  // Only root can give a file to another user, so other users skip this part.
  if (::geteuid() == 0) {
    make_socket_file(path);
    ASSERT_EQ(::lchown(path.c_str(), 4321, 4321), 0);
    EXPECT_TRUE(remove_stale_socket(canonical, registration));
    EXPECT_TRUE(exists_no_follow(path)) << "another user's socket";
    // Frees the path for the next bind.
    std::filesystem::remove(path);
  }
  // The explicit length 2 keeps the zero byte in the string. Passed on as a C string, this path
  // would end at the zero byte and name the socket directory itself.
  registration.socket = sockets + std::string("\0/", 2) + path.substr(sockets.size() + 1);
  make_socket_file(path);
  EXPECT_TRUE(remove_stale_socket(canonical, registration));
  EXPECT_TRUE(exists_no_follow(path)) << "a path with a zero byte names nothing";

  ScopedEnv bad("BRINDLEX_PTY_SOCKET_DIR", std::string("/a/../b"));
  EXPECT_EQ(remove_stale_socket(canonical, std::nullopt).error().to_string(),
            "BRINDLEX_PTY_SOCKET_DIR must not contain '..'");
}

TEST(SweepRulesTest, RuntimeFileNames) {
  // The part between "service." and ".tmp" may be empty, as in "service..tmp". "service.tmp" is
  // accepted too, though its one dot would have to serve both prefix and suffix.
  for (std::string_view name :
       {"service.lock", "service.json", "service.tmp", "service.0123abcd.tmp", "service..tmp"}) {
    EXPECT_TRUE(is_runtime_file_name(name)) << name;
  }
  // The match covers the whole name and minds case: an extra character at either end is enough to
  // refuse it.
  for (std::string_view name : {"", "service.", "service.lock.bak", "xservice.json", "service.jsonx", ".tmp",
                                "service_x.tmp", "service.tmpx", "Service.lock"}) {
    EXPECT_FALSE(is_runtime_file_name(name)) << name;
  }
}

TEST(SweepRulesTest, ProcessLiveness) {
  struct Case {
    std::uint32_t pid;
    bool alive;
  };
  // As a signed 32-bit process id, 0x80000000 is negative and 0xffffffff is -1, which kill() takes
  // for groups or for every process it may signal; they must count as dead. 0 means the caller's
  // own group to kill() and counts as alive, so it never marks a directory for removal.
  const Case cases[] = {{static_cast<std::uint32_t>(::getpid()), true},
                        {1, true},
                        {0, true},
                        {dead_pid(), false},
                        {0x80000000u, false},
                        {0xffffffffu, false}};
  for (const Case& c : cases) EXPECT_EQ(pid_alive(c.pid), c.alive) << c.pid;
}

TEST(SweepRulesTest, ParsesOnlyARegistration) {
  const Registration registration{"i", 1, 7, "/s", "t", {"rename"}};
  // The round trip has to give back every compared field, the feature list included.
  EXPECT_EQ(parse_registration(serialize_registration(registration).value()), registration);
  // Well-formed JSON without the fields is no registration either.
  EXPECT_EQ(parse_registration("{}"), std::nullopt);
  EXPECT_EQ(parse_registration(""), std::nullopt);
}

}  // namespace
}  // namespace brindlex
