// Starting and owning a daemon: the child's arguments, session and
// streams, the readiness wait, the owner claim and the release, with small
// shell programs in the daemon's place, and the built executable refused on
// its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/strings.h"
#include "client/client.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::answer;
using testing::FakeService;
using testing::TempDir;

// Starts daemons through `spawn_and_own_daemon` and its `_from` variant, then checks the error
// text or the owned handle. Scripts from `write_program` play daemons that end early. `FakeDaemon`
// joins such a script, which supplies a real process and the registration, to an in-process
// service that answers the owner claim, so a test can see both sides. The built executable covers
// the lock, a second start and a full release.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Success gives an empty text, so a start that unexpectedly works fails the comparison with an
// error message.
std::string failure_of(const Result<ServiceHandle>& result) { return result ? "" : result.error().to_string(); }

// An executable shell program with `body`.
std::string write_program(const TempDir& dir, std::string_view body) {
  // The name is fixed, so a second call with the same directory replaces the earlier program.
  return dir.write_file("fake-daemon", cat("#!/bin/sh\n", body), 0755);
}

TEST(SpawnDaemonTest, RefusesARuntimeDirectoryWithoutANormalLastName) {
  // The last component becomes the daemon's name, so a path without a usable one is refused. A
  // byte that is not UTF-8 is refused too, and shows in the message as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "invalid runtime directory /"},
      {"a/..", "invalid runtime directory a/.."},
      {"/run/x/../", "invalid runtime directory /run/x/../"},
      {".", "invalid runtime directory ."},
      {"", "invalid runtime directory "},
      {"/run/\xff", "invalid runtime directory /run/\xef\xbf\xbd"},
  };
  for (const auto& [dir, error] : cases) EXPECT_EQ(failure_of(spawn_and_own_daemon(dir)), error) << dir;
}

TEST(SpawnDaemonTest, ReportsHowTheDaemonEndedBeforeItWasOwned) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3\n", "exit status: 3"},
      {"kill -KILL $$\n", "signal: 9 (SIGKILL)"},
  };
  for (const auto& [body, status] : cases) {
    // Neither script publishes a registration, so the readiness wait has to notice the child's end
    // by itself.
    EXPECT_EQ(failure_of(spawn_and_own_daemon_from(write_program(dir, body), dir / "inst")),
              "brindlex-pty daemon exited before ownership acquisition: " + status)
        << body;
  }
}

TEST(SpawnDaemonTest, ReportsTheBuiltDaemonRefusedOnItsLock) {
  TempDir dir;
  // Holds the lock of the same runtime directory until the test ends, so the daemon started below
  // cannot take it.
  testing::HeldServiceLock lock(dir / "inst");
  EXPECT_EQ(failure_of(spawn_and_own_daemon_from(testing::brindlex_pty_executable(), dir / "inst")),
            "brindlex-pty daemon exited before ownership acquisition: exit status: 1");
}

// The built daemon in a runtime directory of a test's own, its socket in a
// socket directory of the test's own.
struct BuiltDaemonDirs {
  // Declared before `socket_dir`, whose initializer uses it; destruction in reverse order ends the
  // variable's scope before the directory goes.
  TempDir dir;
  testing::ScopedEnv socket_dir{"BRINDLEX_PTY_SOCKET_DIR", dir / "sockets"};
  std::string runtime_dir() const { return dir / "inst"; }
};

TEST(SpawnDaemonTest, OwnsTheBuiltDaemonUntilReleased) {
  BuiltDaemonDirs dirs;
  Result<ServiceHandle> handle = spawn_and_own_daemon_from(testing::brindlex_pty_executable(), dirs.runtime_dir());
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_TRUE(handle->owner);
  // Copied now, because the release empties `owner`.
  const pid_t pid = handle->owner->pid();
  EXPECT_EQ(handle->registration.pid, static_cast<std::uint32_t>(pid));
  Result<ServiceHandle> verified = verify_service(dirs.runtime_dir());
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->registration, handle->registration);

  release_owned_daemon(*handle);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(std::filesystem::exists(dirs.runtime_dir()));
}

TEST(SpawnDaemonTest, ReportsASecondDaemonForANameAlreadyServed) {
  BuiltDaemonDirs dirs;
  Result<ServiceHandle> first = spawn_and_own_daemon_from(testing::brindlex_pty_executable(), dirs.runtime_dir());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(failure_of(spawn_and_own_daemon_from(testing::brindlex_pty_executable(), dirs.runtime_dir())),
            "brindlex-pty daemon exited before ownership acquisition: exit status: 1");
  // The running daemon is untouched.
  Result<ServiceHandle> verified = verify_service(dirs.runtime_dir());
  ASSERT_TRUE(verified) << verified.error().to_string();
  // An equal registration shows that the losing daemon did not overwrite service.json.
  EXPECT_EQ(verified->registration, first->registration);
}

TEST(SpawnDaemonTest, ReportsAFailedStart) {
  TempDir dir;
  // A program that cannot be executed is reported as a failed start, not as a daemon that exited.
  EXPECT_EQ(failure_of(spawn_and_own_daemon_from(dir / "missing", dir / "inst")),
            "failed to spawn brindlex-pty: No such file or directory (os error 2)");
}

// A stand-in daemon: it records how it was started, publishes a
// registration naming itself and the fake service's socket, and exits once
// the service calls release().
struct FakeDaemon {
  using Serve = std::function<void(int connection, const FakeDaemon& daemon)>;

  // The service's callback captures `this`, so the object has to stay where it was built.
  explicit FakeDaemon(Serve serve)
      : service([this, serve = std::move(serve)](int connection, const Envelope&) { serve(connection, *this); }) {
    // Opening a FIFO for reading blocks until a writer opens it, which keeps the script alive
    // until `release()`. It has to exist before the script starts.
    EXPECT_EQ(::mkfifo((records / "release").c_str(), 0600), 0);
    // A descriptor without close-on-exec, which the daemon must not get.
    UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // `F_DUPFD` clears close-on-exec in the copy although the original has it, and takes the
    // lowest free number from 40 up, away from the low ones the script's shell uses.
    leak_probe = UniqueFd(::fcntl(null_device.get(), F_DUPFD, 40));
    const Registration r = service.registration();
    const std::string& at = records.path();
    // The arguments are `daemon --name NAME --runtime-dir PARENT`, so `$5/$3` is the runtime
    // directory. Fields 1 and 6 of the stat file are the process id and the session id. The
    // registration names the script's own `$$` as its pid, and is written under a temporary name
    // and then moved, so that a reader polling for service.json cannot find it half written. The
    // last `read` waits on the FIFO.
    program = write_program(records, cat(R"(dir="$5/$3"
mkdir -p "$dir"
printf '%s\n' "$@" > )",
                                         at, R"(/args
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
echo "$streams" > )",
                                         at, R"(/streams
echo $(cut -d' ' -f1,6 /proc/$$/stat) > )",
                                         at, R"(/session
if [ -e /proc/$$/fd/)",
                                         leak_probe.get(), R"( ]; then echo leaked > )", at, R"(/leak; fi
printf '{"instance_id":"%s","pid":%s,"protocol":7,"socket":"%s","token":"%s"}' )",
                                         r.instance_id, " $$ ", r.socket, " ", r.token, R"( > "$dir/service.json.tmp"
mv "$dir/service.json.tmp" "$dir/service.json"
read line < )",
                                         at, R"(/release
)"));
  }

  // Lets the daemon exit.
  void release() const { std::ofstream(records / "release") << "go\n"; }

  TempDir records;  // before the service, whose thread may use it
  FakeService service;
  UniqueFd leak_probe;
  std::string program;
};

std::chrono::seconds socket_timeout(int fd, int option) {
  timeval value{};
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &length), 0);
  return std::chrono::seconds(value.tv_sec);
}

TEST(SpawnDaemonTest, StartsTheDaemonDetachedAndOwnsItUntilReleased) {
  std::atomic<bool> owner_closed{false};
  FakeDaemon daemon([&](int connection, const FakeDaemon& self) {
    answer(connection, responses::Owned{});
    char byte;
    // `recv` returns 0 once the owner closes its end, so this daemon exits only after the owner's
    // connection is gone.
    while (::recv(connection, &byte, 1, 0) > 0) {
    }
    // Set before the release: the script can end only after it, so the flag is already true when
    // `release_owned_daemon` returns.
    owner_closed = true;
    self.release();
  });
  // The trailing slash checks that the name is still found: the recorded arguments must show
  // `inst` and its parent.
  const std::string runtime_dir = daemon.records / "inst/";

  Result<ServiceHandle> handle = spawn_and_own_daemon_from(daemon.program, runtime_dir);
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_TRUE(handle->owner);
  const pid_t pid = handle->owner->pid();
  EXPECT_EQ(handle->registration.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(read_file(daemon.records / "args"),
            cat("daemon\n--name\ninst\n--runtime-dir\n", daemon.records.path(), "\n"));
  EXPECT_EQ(read_file(daemon.records / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
  // A session id equal to the process id means that the daemon leads a session of its own.
  EXPECT_EQ(read_file(daemon.records / "session"), cat(pid, " ", pid, "\n"));
  // The script creates this file only when it finds the descriptor open, and a missing file reads
  // as empty.
  EXPECT_EQ(read_file(daemon.records / "leak"), "");

  const Registration& r = handle->registration;
  // The claim is the only request the service gets, and it carries the token and instance id from
  // the published registration.
  EXPECT_EQ(daemon.service.received(), (std::vector<Envelope>{{r.token, requests::Own{r.instance_id, std::nullopt}}}));
  EXPECT_EQ(socket_timeout(handle->owner->connection(), SO_RCVTIMEO), owner_socket_timeout);
  EXPECT_EQ(socket_timeout(handle->owner->connection(), SO_SNDTIMEO), owner_socket_timeout);
  EXPECT_FALSE(owner_closed);

  // The release returns once the daemon has gone, and only then.
  release_owned_daemon(*handle);
  EXPECT_TRUE(owner_closed);
  EXPECT_FALSE(handle->owner);
  // -1 with `ECHILD` means that the child was already reaped; a running one would give 0 and an
  // unreaped one its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Without an owner a second release has nothing to do and must return.
  release_owned_daemon(*handle);
}

TEST(SpawnDaemonTest, ShowsARefusedClaimAsAnUnexpectedResponse) {
  FakeDaemon daemon([](int connection, const FakeDaemon& self) {
    answer(connection, responses::Error{"owner already connected"});
    // Without this the script would stay blocked on its FIFO after the refusal.
    self.release();
  });
  EXPECT_EQ(failure_of(spawn_and_own_daemon_from(daemon.program, daemon.records / "inst")),
            R"(unexpected brindlex-pty response: Error { message: "owner already connected" })");
}

TEST(SpawnDaemonTest, NamesHowAProcessEnded) {
  // `W_EXITCODE` builds a raw wait status from an exit code and a signal, so no process is needed.
  // The real-time signal shows as its number alone, computed here because `SIGRTMIN` is a run-time
  // value.
  const std::pair<int, std::string> cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
      {W_EXITCODE(0, SIGRTMIN + 2), cat("signal: ", SIGRTMIN + 2)},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(exit_status_text(status), text);
}

}  // namespace
}  // namespace brindlex
