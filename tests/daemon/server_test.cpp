// The daemon as a process: `brindlex-pty daemon` started by the test with a
// runtime directory and a socket directory of its own, spoken to over its
// socket with the project's codec. Start-up and its refusals, the owner's
// claim, leave and handoff, the shutdown with everything it must end, the
// sweep of a killed daemon's directory, the accept pause, and the sizes it
// refuses while it serves on.
#include "daemon/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file_system.h"
#include "base/strings.h"
#include "base/unix_socket.h"
#include "daemon/cleanup.h"
#include "protocol/message_frames.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"
#include "support/full_stream.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/write_lease.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::ProcessExit;
using testing::TempDir;

// The first number is the exit code and the second the signal; a process ended by SIGKILL compares
// equal to {-1, SIGKILL} below.
constexpr ProcessExit exited_ok{0, 0};
constexpr ProcessExit exited_failing{1, 0};

// A file that cannot be opened gives an empty string, not an error. process_gone relies on this
// for a process whose /proc entry has vanished.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Describes a link itself instead of its target. Any failure of lstat gives nullopt, not only a
// missing path.
std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// A dangling link counts as existing, since the name is taken even though its target is missing.
bool exists_no_follow(const std::string& path) { return lstat_of(path).has_value(); }

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A missing
// path gives 0, the same as a real mode of 0000.
mode_t mode_of(const std::string& path) {
  std::optional<struct stat> status = lstat_of(path);
  return status ? status->st_mode & 07777 : 0;
}

bool is_empty_dir(const std::string& path) { return std::filesystem::is_empty(path); }

// A connection that gives up on a silent daemon instead of hanging the test.
Result<UniqueFd> connect_to(const std::string& socket) {
  Result<UniqueFd> connection = connect_unix_socket(socket);
  if (!connection) return connection;
  // The 10 seconds bound each receive call on its own, not the exchange as a whole, and sending is
  // not bounded.
  timeval timeout{10, 0};
  ::setsockopt(connection->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return connection;
}

// Leaves the descriptor open and with the caller, so several requests can follow each other on one
// connection, as the owner's do.
Result<Response> round_trip(int fd, const std::string& token, Request request) {
  if (Result<void> sent = write_request_frame(fd, Envelope{token, std::move(request)}); !sent) {
    return fail(std::move(sent.error()));
  }
  return read_response(fd);
}

// A create of `command`, the program and then its arguments.
requests::Create create_request(const std::vector<std::string>& command, std::uint16_t cols = 80,
                                std::uint16_t rows = 24) {
  requests::Create create;
  create.program = command.front();
  create.args.assign(command.begin() + 1, command.end());
  create.cols = cols;
  create.rows = rows;
  return create;
}

constexpr char setpriv_program[] = "/usr/bin/setpriv";

// Where the daemons of a test live: DIR (the parent of runtime
// directories) and the base of the socket directory, both in a fresh
// temporary directory. With `user` set, the daemons run as that user and
// group (through setpriv, so only root can do it), in a tree that user owns.
struct DaemonDirs {
  // Must stay the first member: the two paths below are built from it, and members are initialized
  // in the order they are declared.
  TempDir root;
  // Neither this directory nor the socket base is created here. A test that needs one to exist
  // before the daemon starts makes it itself.
  std::string parent = root / "runtime";
  std::string socket_base = root / "sockets";
  std::optional<uid_t> user;

  DaemonDirs() = default;
  // Only the temporary root changes hands, which lets the daemon create its own directories in it.
  // Whatever the test later creates there as root needs a chown of its own.
  explicit DaemonDirs(uid_t as_user) : user(as_user) { EXPECT_EQ(::chown(root.path().c_str(), as_user, as_user), 0); }

  uid_t uid() const { return user.value_or(::geteuid()); }
  std::string runtime_dir(const std::string& name) const { return join_path(parent, name); }
  // The name carries the uid the daemon runs as, which is not the test's own when `user` is set:
  // 65534 gives brindlex-pty-65534. It does not depend on the daemon's name, so daemons with the
  // same dirs share this directory.
  std::string socket_dir() const { return join_path(socket_base, cat("brindlex-pty-", uid())); }

  std::string program() const { return user ? setpriv_program : testing::brindlex_pty_executable(); }
  testing::ProgramOptions options(const std::string& name) const {
    std::vector<std::string> args{"daemon", "--name", name, "--runtime-dir", parent};
    if (user) {
      args.insert(args.begin(), {cat("--reuid=", *user), cat("--regid=", *user), "--clear-groups",
                                 testing::brindlex_pty_executable()});
    }
    return testing::ProgramOptions{
        std::move(args), std::nullopt, {"BRINDLEX_PTY_SOCKET_DIR=" + socket_base}, "", {}, -1};
  }
};

// One `brindlex-pty daemon`, started and seen to publish its registration.
// Shut down at the end of the test if it still runs (killed if that fails).
class Daemon {
 public:
  // `options` are those of dirs.options(name) when absent.
  static Result<Daemon> start(const DaemonDirs& dirs, const std::string& name,
                              const std::optional<testing::ProgramOptions>& options = std::nullopt) {
    Result<BackgroundProcess> process =
        BackgroundProcess::start(dirs.program(), options.value_or(dirs.options(name)), testing::Streams::Pipes);
    if (!process) return fail(std::move(process.error()));
    Daemon daemon(std::move(*process), dirs.runtime_dir(name));
    if (Result<void> published = daemon.await_registration(); !published) return fail(std::move(published.error()));
    return Result<Daemon>(std::move(daemon));
  }

  // Declaring the move constructor rules out copying and assignment, so two objects cannot both
  // try to end one process. This is why the fixture fills its optional with emplace.
  Daemon(Daemon&&) = default;
  ~Daemon() {
    // The pid test is for an object that start has moved out of and that has no process to end. A
    // wait of 0 ms only asks whether the process has ended already.
    if (process_.pid() <= 0 || process_.wait_exit(0ms)) return;
    (void)request(requests::Shutdown{});  // fails when it is stopping already
    process_.wait_exit();
  }

  BackgroundProcess& process() { return process_; }
  const Registration& registration() const { return registration_; }
  const std::string& runtime_dir() const { return runtime_dir_; }

  // The path is taken from the published registration, as a client would find it, not worked out
  // by the test.
  Result<UniqueFd> connect() const { return connect_to(registration_.socket); }

  // One request on a connection of its own.
  Result<Response> request(Request request) const {
    // The connection closes when this returns, so this way suits requests whose effect does not
    // hang on the connection; a claim needs own().
    Result<UniqueFd> connection = connect();
    if (!connection) return fail(std::move(connection.error()));
    return round_trip(connection->get(), registration_.token, std::move(request));
  }

  // The new terminal's record, or the answer that was not Created.
  Result<TerminalInfo> create(requests::Create create) const {
    ASSIGN_OR_RETURN(Response answer, request(std::move(create)));
    if (!std::holds_alternative<responses::Created>(answer)) return fail(debug_response(answer));
    return std::get<responses::Created>(std::move(answer)).terminal;
  }

  // A connection that claimed the daemon, with `ticket` when given.
  Result<UniqueFd> own(std::optional<std::string> ticket = std::nullopt) const {
    // The caller must keep the descriptor returned here: the claim lasts as long as the
    // connection, and closing it makes an owned daemon stop.
    Result<UniqueFd> connection = connect();
    if (!connection) return connection;
    Result<Response> answer =
        round_trip(connection->get(), registration_.token, requests::Own{registration_.instance_id, ticket});
    if (!answer) return fail(std::move(answer.error()));
    // A refused claim becomes an error, and returning it closes the connection, so a caller never
    // holds a descriptor that owns nothing.
    if (!std::holds_alternative<responses::Owned>(*answer)) return fail("the claim was not answered Owned");
    return connection;
  }

  // Waits for the process to end.
  std::optional<ProcessExit> wait_exit() { return process_.wait_exit(); }

 private:
  Daemon(BackgroundProcess process, std::string runtime_dir)
      : process_(std::move(process)), runtime_dir_(std::move(runtime_dir)) {}

  // Looks for service.json naming the child, between short waits for its
  // end, until the deadline.
  Result<void> await_registration() {
    const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<Registration> registration = read_registration(runtime_dir_);
      // A registration that cannot be read yet just means another round. The pid must match
      // because a file left by an earlier daemon in the same directory would otherwise pass for
      // this one.
      if (registration && registration->pid == static_cast<std::uint32_t>(process_.pid())) {
        registration_ = std::move(*registration);
        return {};
      }
      // Serves as the pause between two looks and as the check for an early end, so a daemon that
      // dies at start-up is reported at once with what it wrote to its error stream.
      if (process_.wait_exit(10ms)) return fail(cat("the daemon exited early: ", process_.error()));
    }
    return fail("the daemon never published its registration");
  }

  BackgroundProcess process_;
  std::string runtime_dir_;
  Registration registration_;
};

// The daemon's runtime directory and socket are gone, its socket
// directory stays.
void expect_runtime_files_removed(const Daemon& daemon, const DaemonDirs& dirs) {
  // Call this only once the process has ended, since the files disappear during its shutdown.
  EXPECT_FALSE(exists_no_follow(daemon.runtime_dir()));
  EXPECT_FALSE(exists_no_follow(daemon.registration().socket));
  EXPECT_TRUE(exists_no_follow(dirs.socket_dir()));
}

// Runs the daemon to its end, which must be a refusal at start-up.
testing::ProgramRun run_refused(const DaemonDirs& dirs, const std::string& name,
                                std::vector<std::string> env_changes = {}) {
  testing::ProgramOptions options = dirs.options(name);
  // Added behind the settings from options(), so that a test can override BRINDLEX_PTY_SOCKET_DIR
  // by giving it again.
  options.env.insert(options.env.end(), env_changes.begin(), env_changes.end());
  return testing::run_program(dirs.program(), options);
}

// A test's daemons: the one named "inst" that most tests start, and its
// owner connection once claimed. The owner goes first at the end, then the
// daemon, then the directories.
class DaemonTest : public ::testing::Test {
 protected:
  void start_daemon(const std::optional<testing::ProgramOptions>& options = std::nullopt) {
    Result<Daemon> started = Daemon::start(dirs, "inst", options);
    ASSERT_TRUE(started) << started.error().to_string();
    daemon.emplace(std::move(*started));
  }

  void start_owned_daemon(const std::optional<testing::ProgramOptions>& options = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    Result<UniqueFd> claimed = daemon->own();
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    owner = std::move(*claimed);
  }

  // Members are destroyed in reverse order of declaration. Moving this one below `daemon` would
  // remove the directories while the daemon still runs in them.
  DaemonDirs dirs;
  std::optional<Daemon> daemon;
  UniqueFd owner;
};

TEST_F(DaemonTest, PublishesPrivateFilesAndAnswersOnItsSocket) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const Registration& registration = daemon->registration();

  EXPECT_EQ(mode_of(daemon->runtime_dir()), 0700u);
  const std::string registration_path = join_path(daemon->runtime_dir(), registration_file_name);
  EXPECT_EQ(mode_of(registration_path), 0600u);
  // Compares the bytes of the file, so a change in layout fails even if the content reads back the
  // same.
  EXPECT_EQ(read_file(registration_path), serialize_registration(registration).value()) << "pretty, no final newline";
  EXPECT_EQ(mode_of(dirs.socket_dir()), 0700u);
  // The socket's name is derived from the canonical path, so the test has to resolve links in the
  // temporary directory in the same way before it can predict the name.
  const std::string canonical = canonical_path(daemon->runtime_dir()).value();
  EXPECT_EQ(registration.socket, socket_path_for(dirs.socket_dir(), canonical).value());
  std::optional<struct stat> socket = lstat_of(registration.socket);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(S_ISSOCK(socket->st_mode));
  EXPECT_EQ(socket->st_mode & 07777, 0600u);

  EXPECT_EQ(registration.pid, static_cast<std::uint32_t>(daemon->process().pid()));
  EXPECT_EQ(registration.protocol, protocol_version);
  EXPECT_EQ(registration.features, registration_features());
  EXPECT_EQ(registration.instance_id.size(), 32u);
  EXPECT_EQ(registration.token.size(), 32u);
  EXPECT_NE(registration.instance_id, registration.token);

  Result<Response> pong = daemon->request(requests::Ping{});
  ASSERT_TRUE(pong) << pong.error().to_string();
  EXPECT_EQ(*pong, Response(responses::Pong{registration.instance_id, registration.pid, protocol_version,
                                            registration_features()}));
}

TEST_F(DaemonTest, StopsByItselfWhenNobodyClaimsIt) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const auto published = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->wait_exit(), exited_ok);
  const auto lived = std::chrono::steady_clock::now() - published;
  // The test's clock starts after the registration was seen, a little later than the daemon's own,
  // so the measured life may fall slightly short of the timeout. The 100 ms allow for that.
  EXPECT_GE(lived, owner_claim_timeout - 100ms);
  // The poll wakes at the claim's deadline, not at the next 2 s safety net.
  EXPECT_LT(lived, owner_claim_timeout + 800ms);
  EXPECT_EQ(daemon->process().error(), "") << "neither a missed wake nor any other line";
  expect_runtime_files_removed(*daemon, dirs);
}

TEST_F(DaemonTest, StopsWhenItsOwnerLeaves) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  owner.reset();
  EXPECT_EQ(daemon->wait_exit(), exited_ok);
  // The daemon notices the owner's leaving as a failed read on its connection and reports it, yet
  // the stop counts as a regular one with exit code 0.
  EXPECT_EQ(daemon->process().error(), "brindlex-pty request failed: failed to fill whole buffer\n");
  expect_runtime_files_removed(*daemon, dirs);
}

TEST_F(DaemonTest, ShutdownRequestStopsItWhileItIsOwned) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  // This goes over a connection of its own while the owner's stays open: stopping the daemon takes
  // the token, not the ownership.
  Result<Response> answer = daemon->request(requests::Shutdown{});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, Response(responses::Ok{}));
  EXPECT_EQ(daemon->wait_exit(), exited_ok);
  EXPECT_FALSE(read_response(owner.get())) << "the owner connection is closed by the daemon";
  expect_runtime_files_removed(*daemon, dirs);
}

TEST_F(DaemonTest, HandsOffToASuccessorAndOutlivesTheFirstOwner) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const std::string& token = daemon->registration().token;
  Result<UniqueFd> first = daemon->own();
  ASSERT_TRUE(first) << first.error().to_string();
  Result<Response> handoff = round_trip(first->get(), token, requests::PrepareHandoff{});
  ASSERT_TRUE(handoff) << handoff.error().to_string();
  ASSERT_TRUE(std::holds_alternative<responses::Handoff>(*handoff));

  // The daemon already has an owner, so this claim depends on the ticket that the first owner was
  // handed.
  Result<UniqueFd> successor = daemon->own(std::get<responses::Handoff>(*handoff).ticket);
  ASSERT_TRUE(successor) << successor.error().to_string();
  // The first connection is still open and gets one answer, which tells it that ownership has
  // moved on.
  Result<Response> superseded = round_trip(first->get(), token, requests::PrepareHandoff{});
  ASSERT_TRUE(superseded) << superseded.error().to_string();
  EXPECT_EQ(*superseded, Response(responses::Error{"owner connection has been superseded"}));
  // The daemon has closed the first owner's connection, its end done.
  EXPECT_FALSE(read_response(first->get()));
  // Before the handoff, closing this connection would have stopped the daemon. The ping below
  // shows that it no longer does.
  first->reset();

  Result<Response> pong = daemon->request(requests::Ping{});
  EXPECT_TRUE(pong && std::holds_alternative<responses::Pong>(*pong)) << "the daemon still serves";
  // The successor is the owner now, so its leaving is what ends the daemon.
  successor->reset();
  EXPECT_EQ(daemon->wait_exit(), exited_ok);
  expect_runtime_files_removed(*daemon, dirs);
}

TEST_F(DaemonTest, SecondDaemonOnTheSameNameIsRefusedOnTheLock) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const std::string registration_path = join_path(daemon->runtime_dir(), registration_file_name);
  const std::string published = read_file(registration_path);
  // The path would stay the same if the second daemon replaced the socket; the inode number is
  // there to show the replacement.
  const ino_t socket_inode = lstat_of(daemon->registration().socket).value().st_ino;

  testing::ProgramRun second = run_refused(dirs, "inst");
  EXPECT_EQ(second.exit, exited_failing);
  // Error 11 is EAGAIN: the lock is tried and not waited for, so the second daemon ends at once
  // instead of queueing behind the first.
  EXPECT_EQ(second.err,
            "error: another brindlex-pty process already owns the service lock: Resource temporarily unavailable "
            "(os error 11)\n");
  EXPECT_EQ(read_file(registration_path), published);
  EXPECT_EQ(lstat_of(daemon->registration().socket).value().st_ino, socket_inode);
  Result<Response> pong = daemon->request(requests::Ping{});
  EXPECT_TRUE(pong && std::holds_alternative<responses::Pong>(*pong));
}

// Three daemons of one name: one stopping, one starting, a third. The
// starting one's open, held by the lease, gets the stopping one's lock
// file, which that one unlinks before it lets go; the third makes a new
// file and locks it. A lock on the old file guards nothing: the starting
// daemon must not go on, but find the lock taken, as any second daemon.
TEST_F(DaemonTest, ALockFileUnlinkedWhileItWasOpenedDoesNotCount) {
  const std::string runtime_dir = dirs.runtime_dir("inst");
  const std::string lock_path = join_path(runtime_dir, lock_file_name);
  dirs.root.write_file("runtime/inst/service.lock", "");
  testing::WriteLease lease(lock_path);
  if (!lease.taken()) GTEST_SKIP() << "no lease to be had on this file system";

  Result<BackgroundProcess> starting =
      BackgroundProcess::start(dirs.program(), dirs.options("inst"), testing::Streams::Pipes);
  ASSERT_TRUE(starting) << starting.error().to_string();
  ASSERT_TRUE(lease.await_open(10s)) << "the daemon never opened its lock file";
  ASSERT_EQ(::unlink(lock_path.c_str()), 0);
  const UniqueFd third(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(third.get(), LOCK_EX | LOCK_NB), 0);
  lease.release();

  EXPECT_EQ(starting->wait_exit(), exited_failing);
  EXPECT_EQ(starting->error(),
            "error: another brindlex-pty process already owns the service lock: Resource temporarily unavailable "
            "(os error 11)\n");
  EXPECT_FALSE(exists_no_follow(join_path(runtime_dir, registration_file_name)));
}

TEST_F(DaemonTest, SweepsTheDirectoryOfAKilledDaemonAtStart) {
  Result<Daemon> killed = Daemon::start(dirs, "killed");
  ASSERT_TRUE(killed) << killed.error().to_string();
  ASSERT_EQ(::kill(killed->process().pid(), SIGKILL), 0);
  ASSERT_EQ(killed->wait_exit(), (ProcessExit{-1, SIGKILL}));
  // SIGKILL leaves no chance to clean up, so the socket must still be there; otherwise the checks
  // at the end would prove nothing about the sweep.
  ASSERT_TRUE(exists_no_follow(killed->registration().socket));
  // Sets the directory's times 700 seconds back, since one whose daemon was killed a moment ago
  // would still look recent.
  const timeval old[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
  ASSERT_EQ(::utimes(killed->runtime_dir().c_str(), old), 0);

  Result<Daemon> next = Daemon::start(dirs, "next");
  ASSERT_TRUE(next) << next.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
  // The sweep may still be under way when the new daemon has published itself, so the test polls,
  // using a short wait on that daemon as the pause.
  while (exists_no_follow(killed->runtime_dir()) && std::chrono::steady_clock::now() < deadline) {
    next->process().wait_exit(10ms);
  }
  EXPECT_FALSE(exists_no_follow(killed->runtime_dir()));
  EXPECT_FALSE(exists_no_follow(killed->registration().socket));
  // Both sockets lie in the same directory, so this shows that the sweep tells the running
  // daemon's from the dead one's.
  EXPECT_TRUE(exists_no_follow(next->registration().socket));
}

TEST_F(DaemonTest, RefusesASocketPathTooLongForAnAddress) {
  // 80 characters alone would fit into the 107 that a socket address can hold. The temporary path
  // in front and the uid directory and socket name behind take the whole past it.
  testing::ProgramRun run =
      run_refused(dirs, "inst", {"BRINDLEX_PTY_SOCKET_DIR=" + join_path(dirs.socket_base, std::string(80, 'x'))});
  EXPECT_EQ(run.exit, exited_failing);
  EXPECT_EQ(run.err, "error: path must be shorter than SUN_LEN\n");
  EXPECT_FALSE(exists_no_follow(join_path(dirs.runtime_dir("inst"), registration_file_name)));
}

// A socket directory the daemon must not use: nothing is bound or
// published, and the directory is left as it was.
void expect_socket_dir_refused(const DaemonDirs& dirs, const std::string& error, const std::string& left_alone) {
  // Callers must first leave `left_alone` empty and with mode 0755. A daemon that accepted the
  // directory would have set it to 0700 and bound its socket inside, so either change shows.
  testing::ProgramRun run = run_refused(dirs, "inst");
  EXPECT_EQ(run.exit, exited_failing);
  EXPECT_EQ(run.err, "error: " + error + "\n");
  EXPECT_EQ(mode_of(left_alone), 0755u) << "its mode is not changed";
  EXPECT_TRUE(is_empty_dir(left_alone)) << "nothing is bound in it";
  EXPECT_FALSE(exists_no_follow(join_path(dirs.runtime_dir("inst"), registration_file_name)));
}

TEST_F(DaemonTest, RefusesASocketDirectoryThatIsALink) {
  const std::string target = dirs.root.make_dir("elsewhere");
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  // Creates only the base, because the name of the socket directory itself must be free for the
  // link.
  std::filesystem::create_directories(dirs.socket_base);
  ASSERT_EQ(::symlink(target.c_str(), dirs.socket_dir().c_str()), 0);
  // The directory checked is the link's target: mode_of does not follow links and would report the
  // link's own mode.
  expect_socket_dir_refused(dirs, "PTY socket directory is not a real directory: " + dirs.socket_dir(), target);
}

TEST_F(DaemonTest, RefusesASocketDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  constexpr uid_t other = 65534;
  std::filesystem::create_directories(dirs.socket_dir());
  ASSERT_EQ(::chmod(dirs.socket_dir().c_str(), 0755), 0);
  // The directory's name still carries the test's uid, so the daemon looks at exactly this one and
  // finds the wrong owner.
  ASSERT_EQ(::chown(dirs.socket_dir().c_str(), other, other), 0);
  expect_socket_dir_refused(
      dirs, cat("PTY socket directory ", dirs.socket_dir(), " is owned by uid ", other, ", expected ", ::geteuid()),
      dirs.socket_dir());
}

// The lines of `text` but those of a sanitizer's runtime ("==PID==..."),
// which has its say when /proc is missing.
std::string without_sanitizer_lines(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // Every kept line gets a newline, so text that lacked a final one comes back with it.
    if (!line.starts_with("==")) kept += line + "\n";
  }
  return kept;
}

// The mode of the socket directory is set through /proc/self/fd, which
// must be procfs, and can fail like any mode change: each refusal says
// what failed. The daemon runs in a mount namespace of its own, changed by
// `setup` before it starts.
TEST_F(DaemonTest, SaysWhyTheModeOfTheSocketDirectoryCannotBeSet) {
  struct Case {
    const char* name;
    std::string setup;
    std::string cause;
  };
  const std::string socket_dir = dirs.socket_dir();
  const Case cases[] = {
      {"without /proc", "umount -l /proc",
       "failed to check that /proc/self/fd is on procfs: No such file or directory (os error 2)"},
      {"another file system on /proc", "umount -l /proc && mount -t tmpfs none /proc && mkdir -p /proc/self/fd",
       "/proc/self/fd is not on procfs"},
      {"a read-only socket directory",
       cat("mount --bind '", socket_dir, "' '", socket_dir, "' && mount -o remount,bind,ro '", socket_dir, "'"),
       "Read-only file system (os error 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(socket_dir);
    ASSERT_EQ(::chmod(socket_dir.c_str(), 0755), 0);
    testing::ProgramOptions options = dirs.options("inst");
    options.args.insert(options.args.begin(), {"--mount", "--propagation", "private", "sh", "-c",
                                               c.setup + " && exec \"$0\" \"$@\"", dirs.program()});
    testing::ProgramRun run = testing::run_program("/usr/bin/unshare", options);
    if (run.exit == ProcessExit{1, 0} && run.err.find("unshare:") != std::string::npos) {
      GTEST_SKIP() << "no mount namespace to be had here: " << run.err;
    }
    EXPECT_EQ(run.exit, exited_failing);
    EXPECT_EQ(without_sanitizer_lines(run.err),
              cat("error: failed to set the mode of PTY socket directory ", socket_dir, ": ", c.cause, "\n"));
    EXPECT_EQ(mode_of(socket_dir), 0755u);
  }
}

// As an ordinary user, for whom permissions count (root's hide them): a
// socket directory of the user's that the user can neither read nor search
// is still made private and used.
TEST(UnprivilegedDaemonTest, MakesASocketDirectoryItsUserCannotReadPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the daemon as another user";
  if (::access(setpriv_program, X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  constexpr uid_t nobody = 65534;
  testing::ProgramOptions version;
  version.args = {cat("--reuid=", nobody), cat("--regid=", nobody), "--clear-groups",
                  testing::brindlex_pty_executable(), "--version"};
  // The build tree may be closed to this user. Running --version first turns that into a skip, so
  // that it is not mistaken for a daemon that fails to start.
  const testing::ProgramRun probe = testing::run_program(setpriv_program, version);
  if (probe.exit != exited_ok) GTEST_SKIP() << "uid " << nobody << " cannot run the built executable: " << probe.err;
  // With 0300 the owner can create and reach entries but not list them; with 0000 the owner can do
  // neither.
  for (const mode_t mode : {0300, 0000}) {
    DaemonDirs dirs(nobody);
    std::filesystem::create_directories(dirs.socket_dir());
    // The test made these directories as root, and DaemonDirs gave away only the temporary root
    // above them.
    ASSERT_EQ(::chown(dirs.socket_base.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(dirs.socket_dir().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(dirs.socket_dir().c_str(), mode), 0);

    Result<Daemon> daemon = Daemon::start(dirs, "inst");
    ASSERT_TRUE(daemon) << "mode " << std::oct << mode << ": " << daemon.error().to_string();
    EXPECT_EQ(mode_of(dirs.socket_dir()), 0700u);
    std::optional<struct stat> socket = lstat_of(daemon->registration().socket);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(S_ISSOCK(socket->st_mode));
    EXPECT_EQ(socket->st_uid, nobody);
    Result<Response> pong = daemon->request(requests::Ping{});
    EXPECT_TRUE(pong && std::holds_alternative<responses::Pong>(*pong));
  }
}

TEST_F(DaemonTest, ReplacesALeftOverFileAtTheSocketPathButNotADanglingLink) {
  struct Case {
    std::string name;
    bool dangling_link;
  };
  for (const Case& c : {Case{"file", false}, Case{"link", true}}) {
    // The directory has to exist before the daemon runs, because the socket's path is computed
    // from its canonical path.
    std::filesystem::create_directories(dirs.runtime_dir(c.name));
    std::filesystem::create_directories(dirs.socket_dir());
    const std::string socket =
        socket_path_for(dirs.socket_dir(), canonical_path(dirs.runtime_dir(c.name)).value()).value();
    if (c.dangling_link) {
      // Binding does not follow the link to its missing target: the name is taken, and that is the
      // error expected below.
      ASSERT_EQ(::symlink((dirs.root / "nowhere").c_str(), socket.c_str()), 0);
      testing::ProgramRun run = run_refused(dirs, c.name);
      EXPECT_EQ(run.exit, exited_failing);
      EXPECT_EQ(run.err, "error: Address already in use (os error 98)\n");
      EXPECT_TRUE(S_ISLNK(lstat_of(socket).value().st_mode)) << "the link stays";
    } else {
      // The unnamed stream closes at the end of this statement, so the file is complete before the
      // daemon starts.
      std::ofstream(socket) << "left over";
      Result<Daemon> started = Daemon::start(dirs, c.name);
      ASSERT_TRUE(started) << started.error().to_string();
      EXPECT_TRUE(S_ISSOCK(lstat_of(socket).value().st_mode));
    }
  }
}

bool process_gone(std::uint32_t pid) {
  // In this file the state follows the command name in parentheses, as in "123 (cat) Z 1 ...", so
  // ") Z " marks a zombie.
  const std::string stat = read_file(cat("/proc/", pid, "/stat"));
  // Gone, or a zombie that nobody reaps in this container.
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST_F(DaemonTest, ShutdownEndsTerminalsSubscriptionsAndSilentConnectionsPromptly) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());

  std::vector<TerminalInfo> terminals;
  for (std::vector<std::string> command : {std::vector<std::string>{"cat"}, {"/bin/sh", "-c", "exec sleep 1000"}}) {
    Result<TerminalInfo> created = daemon->create(create_request(command));
    ASSERT_TRUE(created) << created.error().to_string();
    terminals.push_back(std::move(*created));
  }
  Result<UniqueFd> subscription = daemon->connect();
  ASSERT_TRUE(subscription);
  Result<Response> attached =
      round_trip(subscription->get(), daemon->registration().token,
                 requests::Subscribe{terminals.front().id, 0, "watch-test", Role::Observer, false});
  ASSERT_TRUE(attached && std::holds_alternative<responses::Attached>(*attached));
  Result<UniqueFd> silent = daemon->connect();
  ASSERT_TRUE(silent);
  // Accepted in order, so the silent connection has its thread once this
  // later one is answered.
  ASSERT_TRUE(daemon->request(requests::Ping{}));

  const auto asked = std::chrono::steady_clock::now();
  Result<Response> answer = daemon->request(requests::Shutdown{});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(daemon->wait_exit(), exited_ok) << "the watchdog did not have to end it";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_FALSE(read_stream_message(subscription->get()));
  char byte = 0;
  EXPECT_EQ(::recv(silent->get(), &byte, 1, 0), 0);
  for (const TerminalInfo& terminal : terminals) {
    ASSERT_TRUE(terminal.pid);
    EXPECT_TRUE(process_gone(*terminal.pid)) << *terminal.pid;
  }
  expect_runtime_files_removed(*daemon, dirs);
}

// One column of 65535 rows, then 65535 columns of 32: each within the cell
// limit, together once the end of the daemon and of every terminal with it.
// Every request that sizes a terminal refuses both, and the daemon and the
// idle terminal go on as they were.
TEST_F(DaemonTest, RefusesSizesPastItsLimitsAndServesOn) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  const std::vector<std::string> idle{"/bin/sh", "-c", "exec sleep 100"};
  Result<TerminalInfo> created = daemon->create(create_request(idle));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::uint64_t id = created->id;

  struct Case {
    std::uint16_t cols;
    std::uint16_t rows;
    const char* refusal;
  };
  const Case pair[] = {{1, 65535, "terminal dimensions exceed 1024 rows"},
                       {65535, 32, "terminal dimensions exceed 2048 columns"}};
  for (const Case& c : pair) {
    const Request requests[] = {requests::Resize{id, std::nullopt, c.cols, c.rows},
                                create_request(idle, c.cols, c.rows), requests::Control{id, "c", c.cols, c.rows},
                                requests::Input{id, "c", c.cols, c.rows, "eA=="}};
    for (const Request& request : requests) {
      Result<Response> answer = daemon->request(request);
      ASSERT_TRUE(answer) << c.cols << "x" << c.rows << ": " << answer.error().to_string();
      EXPECT_EQ(*answer, Response(responses::Error{c.refusal})) << debug_response(*answer);
    }
  }

  Result<Response> pong = daemon->request(requests::Ping{});
  ASSERT_TRUE(pong) << pong.error().to_string();
  EXPECT_TRUE(std::holds_alternative<responses::Pong>(*pong)) << debug_response(*pong);
  Result<Response> listed = daemon->request(requests::List{});
  ASSERT_TRUE(listed && std::holds_alternative<responses::Terminals>(*listed))
      << (listed ? debug_response(*listed) : listed.error().to_string());
  const std::vector<TerminalInfo>& terminals = std::get<responses::Terminals>(*listed).terminals;
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals.front().cols, 80);
  EXPECT_EQ(terminals.front().rows, 24);
  EXPECT_TRUE(std::holds_alternative<lifecycle::Running>(terminals.front().lifecycle));
  EXPECT_FALSE(daemon->process().wait_exit(0ms)) << "the daemon ended";
}

// A pipe already full, with its read end held and never read: standard
// error under a supervisor that reads only at the end.
struct FullPipe {
  UniqueFd read_end;
  UniqueFd write_end;  // blocking
};

Result<FullPipe> make_full_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("pipe2", errno);
  FullPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  RETURN_IF_ERROR(testing::fill_to_the_brim(pipe.write_end.get()));
  return pipe;
}

// What a sanitizer's runtime in the daemon reported to the files of
// `log_path` (one per process, PATH.PID).
std::string sanitizer_reports(const std::string& log_path) {
  const std::filesystem::path base(log_path);
  std::string reports;
  for (const auto& entry : std::filesystem::directory_iterator(base.parent_path())) {
    if (entry.path().filename().string().starts_with(base.filename().string() + ".")) {
      reports += read_file(entry.path().string());
    }
  }
  return reports;
}

// The options of the daemon "inst" of `dirs` with `error_stream` as its
// standard error. A sanitizer's runtime reports to files of `sanitizer_log`
// instead: on a full pipe its report would block the daemon too, at a
// forced exit at the latest, where ThreadSanitizer's build reports the
// threads left unjoined.
testing::ProgramOptions with_error_stream(const DaemonDirs& dirs, int error_stream, const std::string& sanitizer_log) {
  testing::ProgramOptions options = dirs.options("inst");
  options.error_stream = error_stream;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* inherited = std::getenv(name);
    options.env.push_back(cat(name, "=", inherited ? cat(inherited, ":") : "", "log_path=", sanitizer_log));
  }
  return options;
}

// The sweep's open of a stale sibling's lock file waits on the test's
// lease, as on a stalled file system, and the shutdown's join of the sweep
// with it: only the watchdog can end the daemon, and its line meets a
// standard error that nobody reads.
TEST_F(DaemonTest, ForcedExitIsNotHeldUpByAStandardErrorThatNobodyReads) {
  const std::string stale_lock = dirs.root.write_file("runtime/stale/service.lock", "");
  const timeval old[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
  ASSERT_EQ(::utimes(dirs.runtime_dir("stale").c_str(), old), 0);
  testing::WriteLease lease(stale_lock);
  if (!lease.taken()) GTEST_SKIP() << "no lease to be had on this file system";
  Result<FullPipe> error_stream = make_full_pipe();
  ASSERT_TRUE(error_stream) << error_stream.error().to_string();
  const std::string sanitizer_log = dirs.root / "sanitizer";
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon(with_error_stream(dirs, error_stream->write_end.get(), sanitizer_log)));
  ASSERT_TRUE(lease.await_open(10s)) << "the sweep never opened the stale lock file";
  Result<TerminalInfo> created = daemon->create(create_request({"sleep", "100"}));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::optional<std::uint32_t> child = created->pid;
  ASSERT_TRUE(child);
  const testing::ProcessWatch child_watch(static_cast<pid_t>(*child));
  ASSERT_TRUE(child_watch.watching());

  owner.reset();
  const std::optional<ProcessExit> exit = daemon->process().wait_exit(cleanup_timeout + 5s);
  EXPECT_EQ(exit, exited_failing) << "the watchdog ends it";
  EXPECT_TRUE(child_watch.ended_within(2s)) << "child " << *child << " outlived the daemon";
  expect_runtime_files_removed(*daemon, dirs);
  EXPECT_THAT(sanitizer_reports(sanitizer_log), ::testing::MatchesRegex(testing::thread_leak_reports));
  if (!exit) {
    // Held up for good: no shutdown request would reach it any more.
    ::kill(daemon->process().pid(), SIGKILL);
    daemon->wait_exit();
  }
}

// The lowest descriptor number that `pid` has free.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator(cat("/proc/", pid, "/fd"))) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  // Finds the first gap: with 0, 1, 2 and 4 in use the result is 3, the number the kernel gives to
  // the next descriptor.
  int free = 0;
  while (used.count(free) != 0) ++free;
  return free;
}

TEST_F(DaemonTest, PausesAcceptingWhileOutOfDescriptorsAndThenServesOn) {
  // Owned first, so that the deadline for a claim cannot stop the daemon during the pause.
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  const pid_t pid = daemon->process().pid();

  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  // The limit is one more than the highest number allowed, so setting it to the lowest free number
  // makes the next descriptor fail while the open ones go on working. The hard limit stays, so the
  // soft one can be raised again.
  const rlimit exhausted{static_cast<rlim_t>(lowest_free_descriptor(pid)), saved.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
  // Succeeds although the daemon cannot accept: the kernel completes the connection in the
  // listener's queue, and the request written next waits there with it.
  Result<UniqueFd> waiting = daemon->connect();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(write_request_frame(waiting->get(), Envelope{daemon->registration().token, requests::Ping{}}));
  // The limit may be lifted only after this line has appeared; otherwise the daemon might accept
  // without ever having paused.
  EXPECT_TRUE(daemon->process().wait_for_error("brindlex-pty accept paused: Too many open files (os error 24)\n"))
      << daemon->process().error();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);

  // Read from the connection that was waiting, so the pause must have kept it and not dropped it.
  Result<Response> pong = read_response(waiting->get());
  ASSERT_TRUE(pong) << pong.error().to_string();
  EXPECT_TRUE(std::holds_alternative<responses::Pong>(*pong));
}

// `n` as the four big-endian bytes of a frame header.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The resident size of process `pid` in KiB.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status(cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

// Bytes sent on `fd` that the peer has not read yet.
int unread_by_peer(int fd) {
  int unread = 0;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &unread), 0);
  return unread;
}

// What 100 connections that each announce a frame of `claimed` bytes and
// send one byte of it add to the daemon's resident size, in KiB, once the
// daemon has read that byte. The connections stay open in `held`.
std::size_t growth_by_claims(Daemon& daemon, std::uint32_t claimed, std::vector<UniqueFd>& held) {
  const pid_t pid = daemon.process().pid();
  std::vector<UniqueFd> connections;
  for (int i = 0; i < 100; ++i) {
    Result<UniqueFd> connection = daemon.connect();
    EXPECT_TRUE(connection) << connection.error().to_string();
    if (connection) connections.push_back(std::move(*connection));
  }
  // Accepted in order: each connection above has its thread once this one
  // is answered.
  EXPECT_TRUE(daemon.request(requests::Ping{}));
  const std::size_t before = resident_kib(pid);
  const std::string claim = be32(claimed) + "x";
  for (const UniqueFd& connection : connections) {
    EXPECT_EQ(::send(connection.get(), claim.data(), claim.size(), MSG_NOSIGNAL), 5);
  }
  const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
  for (const UniqueFd& connection : connections) {
    while (unread_by_peer(connection.get()) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(unread_by_peer(connection.get()), 0) << "the daemon never read the claim";
  }
  const std::size_t after = resident_kib(pid);
  std::move(connections.begin(), connections.end(), std::back_inserter(held));
  return after > before ? after - before : 0;
}

TEST_F(DaemonTest, FrameHeadersThatClaimTheLimitCostOnlyWhatArrives) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  std::vector<UniqueFd> held;
  // Threads and their buffers of a page cost alike in both rounds (much
  // more so under a sanitizer, whose allocator caches per thread); only the
  // claims differ.
  const std::size_t page = growth_by_claims(*daemon, 4096, held);
  const std::size_t whole = growth_by_claims(*daemon, max_frame_payload, held);
  // Each whole claim used to be 8 MiB of zeroes, 800 MiB in all.
  EXPECT_LT(whole, page + 4 * 1024) << "claims of a page cost " << page << " KiB";
  Result<Response> pong = daemon->request(requests::Ping{});
  ASSERT_TRUE(pong) << pong.error().to_string();
  EXPECT_TRUE(std::holds_alternative<responses::Pong>(*pong));
}

// The number of threads of process `pid`.
int thread_count(pid_t pid) {
  std::ifstream status(cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  ADD_FAILURE() << "no Threads for " << pid;
  return 0;
}

// Each garbage frame ends its connection with a "request failed" line,
// which used to keep the connection's thread (and a descriptor) for good
// on a standard error that nobody reads.
TEST_F(DaemonTest, ErrorLinesOnAStandardErrorThatNobodyReadsHoldNoThread) {
  Result<FullPipe> error_stream = make_full_pipe();
  ASSERT_TRUE(error_stream) << error_stream.error().to_string();
  const std::string sanitizer_log = dirs.root / "sanitizer";
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon(with_error_stream(dirs, error_stream->write_end.get(), sanitizer_log)));
  const pid_t pid = daemon->process().pid();
  const int before = thread_count(pid);

  const std::string garbage = be32(7) + "garbage";
  const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<UniqueFd> connections;
    for (int i = 0; i < 100; ++i) {
      Result<UniqueFd> connection = daemon->connect();
      ASSERT_TRUE(connection) << connection.error().to_string();
      ASSERT_EQ(::send(connection->get(), garbage.data(), garbage.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(garbage.size()));
      connections.push_back(std::move(*connection));
    }
    for (const UniqueFd& connection : connections) {
      while (unread_by_peer(connection.get()) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(unread_by_peer(connection.get()), 0) << "the daemon never read batch " << batch;
    }
  }
  // The last threads may still be on their way out.
  const bool settled = testing::eventually([&] { return thread_count(pid) <= before + 32; });
  EXPECT_TRUE(settled) << "threads: " << before << " before, " << thread_count(pid) << " after";

  Result<Response> pong = daemon->request(requests::Ping{});
  ASSERT_TRUE(pong) << pong.error().to_string();
  EXPECT_TRUE(std::holds_alternative<responses::Pong>(*pong));
  owner.reset();
  const std::optional<ProcessExit> exit = daemon->process().wait_exit(cleanup_timeout + 5s);
  EXPECT_EQ(exit, exited_ok) << "no thread holds the shutdown up";
  EXPECT_EQ(sanitizer_reports(sanitizer_log), "");
  if (!exit) {
    ::kill(pid, SIGKILL);
    daemon->wait_exit();
  }
}

// Waits until the daemon's only terminal has had `bytes` of output.
void await_output_tail(const Daemon& daemon, std::uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
  for (;;) {
    Result<Response> listed = daemon.request(requests::List{});
    ASSERT_TRUE(listed && std::holds_alternative<responses::Terminals>(*listed));
    const auto& terminals = std::get<responses::Terminals>(*listed).terminals;
    ASSERT_EQ(terminals.size(), 1u);
    if (terminals.front().output_tail == bytes) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "output so far: " << terminals.front().output_tail;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(DaemonTest, AnswersAnAnswerTooLargeForAFrameWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
  // 1800 x 1000 cells of a three-byte character: its text and checkpoint
  // come to more than a frame holds.
  Result<TerminalInfo> created = daemon->create(
      create_request({"/bin/sh", "-c", "yes '\u2588' | tr -d '\\n' | head -c 5400000; exec sleep 1000"}, 1800, 1000));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_NO_FATAL_FAILURE(await_output_tail(*daemon, 5400000));

  Result<Response> snapshot = daemon->request(requests::Snapshot{created->id});
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_EQ(*snapshot, Response(responses::Error{"failed to send the snapshot answer of more than 8388608 bytes: "
                                                 "frame exceeds 8388608 byte limit"}))
      << debug_response(*snapshot);
  EXPECT_TRUE(daemon->request(requests::Ping{}));
}

// The sanitizers' allocators keep freed blocks aside and shadow what they
// hand out, so resident sizes there say little about the daemon's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool resident_sizes_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool resident_sizes_meaningful = false;
#else
constexpr bool resident_sizes_meaningful = true;
#endif
#else
constexpr bool resident_sizes_meaningful = true;
#endif

// The peak resident size of `pid` in KiB since it started or since
// reset_peak_resident.
std::size_t peak_resident_kib(pid_t pid) {
  std::ifstream status(cat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

void reset_peak_resident(pid_t pid) { std::ofstream(cat("/proc/", pid, "/clear_refs")) << "5"; }

// A terminal of the largest size whose every cell has a true colour of its
// own: its plain text (2 MiB) fits a frame, but its checkpoint restates
// each colour and comes to some 49 MB, 65 MB in base64.
class TrueColourScreenTest : public DaemonTest {
 protected:
  static constexpr std::uint16_t cols = 2048;
  static constexpr std::uint16_t rows = 1024;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_owned_daemon());
    std::string screen;
    for (unsigned y = 0; y < rows; ++y) {
      for (unsigned x = 0; x < cols; ++x) {
        screen += cat("\x1b[38;2;", x % 256, ';', y % 256, ';', (x / 256 + y) % 256, "mx");
      }
    }
    const std::string file = dirs.root.write_file("screen", screen);
    Result<TerminalInfo> created =
        daemon->create(create_request({"/bin/sh", "-c", "cat \"$0\"; exec sleep 1000", file}, cols, rows));
    ASSERT_TRUE(created) << created.error().to_string();
    id = created->id;
    output = screen.size();
    ASSERT_NO_FATAL_FAILURE(await_output_tail(*daemon, output));
  }

  std::uint64_t id = 0;
  std::uint64_t output = 0;
};

// Each refused answer used to be built whole first: text, checkpoint, its
// base64 and the JSON, several times the answer's size at its peak, with
// nothing to bound how many run at once (sixteen took 1.3 GiB).
TEST_F(TrueColourScreenTest, SnapshotsTooLargeForAFrameAreRefusedAtTheCostOfAFrame) {
  const pid_t pid = daemon->process().pid();
  reset_peak_resident(pid);
  const std::size_t before = peak_resident_kib(pid);

  constexpr int concurrent = 16;
  std::vector<Result<Response>> answers(concurrent, fail("not asked"));
  {
    std::vector<std::jthread> askers;
    for (int i = 0; i < concurrent; ++i) {
      askers.emplace_back([&, i] { answers[i] = daemon->request(requests::Snapshot{id}); });
    }
  }
  const std::size_t growth = peak_resident_kib(pid) - before;
  RecordProperty("peak_growth_kib", std::to_string(growth));

  for (const Result<Response>& answer : answers) {
    if (!answer) {
      ADD_FAILURE() << answer.error().to_string();
      continue;
    }
    EXPECT_EQ(*answer, Response(responses::Error{"failed to send the snapshot answer of more than 8388608 bytes: "
                                                 "frame exceeds 8388608 byte limit"}))
        << debug_response(*answer);
  }
  if (resident_sizes_meaningful) {
    EXPECT_LE(growth, 256u * 1024) << "peak growth in KiB";
  }
  EXPECT_TRUE(daemon->request(requests::Ping{}));
}

// The resize itself goes through; its event, whose checkpoint would not fit
// a frame, reaches each subscriber as the reason, and the stream ends
// there instead of being cut off without a word.
TEST_F(TrueColourScreenTest, AResizeWhoseEventDoesNotFitAFrameEndsEachStreamWithTheReason) {
  const std::string refusal =
      "failed to send the resized event of more than 8388608 bytes: frame exceeds 8388608 byte limit";
  Result<UniqueFd> observer = daemon->connect();
  ASSERT_TRUE(observer);
  Result<Response> attached = round_trip(observer->get(), daemon->registration().token,
                                         requests::Subscribe{id, output, "observer", Role::Observer, false});
  ASSERT_TRUE(attached && std::holds_alternative<responses::Attached>(*attached));

  testing::ProgramOptions watching = dirs.options("inst");
  watching.args = {"watch", std::to_string(id), "--name", "inst", "--runtime-dir", dirs.parent};
  Result<BackgroundProcess> watch =
      BackgroundProcess::start(testing::brindlex_pty_executable(), watching, testing::Streams::Pipes);
  ASSERT_TRUE(watch) << watch.error().to_string();
  // Subscribed once it has copied what the daemon keeps, the last 2 MiB.
  ASSERT_TRUE(watch->wait_for_output([](const std::string& out) { return out.size() == 2097152; }))
      << watch->output().size();

  Result<Response> resized =
      daemon->request(requests::Resize{id, std::nullopt, static_cast<std::uint16_t>(cols - 1), rows});
  ASSERT_TRUE(resized) << resized.error().to_string();
  EXPECT_EQ(*resized, Response(responses::Ok{})) << debug_response(*resized);

  Result<StreamMessage> reason = read_stream_message(observer->get());
  ASSERT_TRUE(reason) << reason.error().to_string();
  EXPECT_EQ(*reason, StreamMessage(Response(responses::Error{refusal})));
  Result<StreamMessage> after = read_stream_message(observer->get());
  ASSERT_FALSE(after) << "the stream goes on";
  EXPECT_EQ(after.error().to_string(), "failed to fill whole buffer");

  EXPECT_EQ(watch->wait_exit(), exited_failing);
  EXPECT_EQ(watch->error(), cat("error: ", refusal, "\n"));

  Result<Response> listed = daemon->request(requests::List{});
  ASSERT_TRUE(listed && std::holds_alternative<responses::Terminals>(*listed));
  const TerminalInfo& terminal = std::get<responses::Terminals>(*listed).terminals.front();
  EXPECT_EQ(terminal.cols, cols - 1);
  EXPECT_EQ(terminal.rows, rows);
  // A stream ended for its reason is no trouble of the daemon's to report:
  // the one line is the owner's leaving.
  owner.reset();
  EXPECT_EQ(daemon->wait_exit(), exited_ok);
  EXPECT_EQ(daemon->process().error(), "brindlex-pty request failed: failed to fill whole buffer\n");
}

TEST(PollTimeoutTest, WaitsForTheNearestOfSafetyNetDeadlineAndPauseInWholeMilliseconds) {
  // An arbitrary fixed time: the function is given `now`, so the results do not depend on a clock.
  const MonotonicClock::time_point now{std::chrono::seconds(100)};
  struct Case {
    std::optional<std::chrono::nanoseconds> deadline, pause_end;  // from now
    int millis;
  };
  // The smallest of 2000 ms, deadline and pause wins, rounded up: 1000001 ns gives 2 ms, and 1 ns
  // gives 1, because rounding down would wake the poll before the time has come. A deadline 5 s in
  // the past gives 0, since poll takes a negative timeout as no limit at all.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2000},
      {10s, std::nullopt, 2000},
      {1500ms, std::nullopt, 1500},
      {1ns, std::nullopt, 1},
      {1000001ns, std::nullopt, 2},
      {0ns, std::nullopt, 0},
      {-5s, std::nullopt, 0},
      {std::nullopt, 100ms, 100},
      {50ms, 100ms, 50},
      {1s, 99999999ns, 100},
  };
  for (const Case& c : cases) {
    auto at = [&](std::optional<std::chrono::nanoseconds> offset) -> std::optional<MonotonicClock::time_point> {
      if (!offset) return std::nullopt;
      return now + *offset;
    };
    // In the message, -1 stands for a deadline or pause that is not set.
    EXPECT_EQ(poll_timeout_millis(now, at(c.deadline), at(c.pause_end)), c.millis)
        << (c.deadline ? c.deadline->count() : -1) << " " << (c.pause_end ? c.pause_end->count() : -1);
  }
}

TEST(BindListenerTest, ListensNonBlockingOnPathsThatFitAnAddress) {
  TempDir dir;
  // The subtracted 1 is the slash: a directory path of 20 characters leaves 86 for the name, and
  // 20 + 1 + 86 = 107, which with the closing null fills the 108 bytes of a socket address.
  const std::string longest = dir / std::string(107 - dir.path().size() - 1, 's');
  Result<UniqueFd> listener = bind_listener(longest);
  ASSERT_TRUE(listener) << listener.error().to_string();
  EXPECT_TRUE(::fcntl(listener->get(), F_GETFL) & O_NONBLOCK);
  // Without this flag, programs started by the daemon would inherit the listener.
  EXPECT_TRUE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC);
  int listening = 0;
  socklen_t size = sizeof listening;
  // Asks the kernel whether the socket is listening, which a successful bind alone would not show.
  ASSERT_EQ(::getsockopt(listener->get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
  EXPECT_EQ(listening, 1);

  EXPECT_EQ(bind_listener(longest + "s").error().to_string(), "path must be shorter than SUN_LEN");
  // The explicit length of 3 keeps the null inside the string; the plain literal would end after
  // "a".
  EXPECT_EQ(bind_listener(dir / std::string("a\0b", 3)).error().to_string(),
            "paths must not contain interior null bytes");
  // The first listener still holds the path. bind_listener does not remove an existing socket file
  // to make room.
  EXPECT_EQ(bind_listener(longest).error().to_string(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace brindlex
