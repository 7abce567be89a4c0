// `status`, `list`, `watch` and `stop` from a second shell, against the
// real daemon a background `play` owns, whose terminals the playground
// creates.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/client.h"
#include "runtime/registration_file.h"
#include "support/play_session.h"

namespace brindlex {
namespace {

using testing::BackgroundProcess;
using testing::PlaySession;
using testing::ProcessExit;
using testing::ProgramOptions;
using testing::ProgramRun;

// Runs the command-line client as separate processes against the daemon that a playground session
// owns. `SetUp` starts the session and reads the registration; `create` makes terminals at the
// playground's prompt and parses their ids and process ids, from which the tests build the exact
// text they expect. One-shot commands go through `session->run`, while `start_watch` leaves a
// watch running beside the test. Output, notices and exits arrive asynchronously, so the tests
// wait for a known text before taking a step that depends on it.
struct Created {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;
};

// `new WORDS` in the playground; the terminal's id and process id.
Created create(PlaySession& session, std::string_view words) {
  // `regex_match` must cover the whole answer, so a terminal printed without a process id, or with
  // further lines, counts as a failure.
  static const std::regex created(R"(created terminal ([0-9]+) \(pid Some\(([0-9]+)\)\)\n)");
  const std::optional<std::string> printed = session.command(cat("new ", words));
  std::smatch match;
  // The empty optional is tested first, since the match dereferences it. The failure is not fatal:
  // the caller goes on with id 0 and pid 0, and its later expectations fail too.
  if (!printed || !std::regex_match(*printed, match, created)) {
    ADD_FAILURE() << "new " << words << ": " << printed.value_or("(no prompt)");
    return {};
  }
  return Created{std::stoull(match[1]), static_cast<std::uint32_t>(std::stoul(match[2]))};
}

Result<BackgroundProcess> start_watch(const PlaySession& session, std::uint64_t id,
                                      std::vector<int> closed_streams = {}) {
  ProgramOptions options;
  options.closed_streams = std::move(closed_streams);
  options.args = {"watch", std::to_string(id)};
  const std::vector<std::string> names = session.options();
  // The session's own options come after the subcommand and the id; together with its environment
  // they point the watch at this session's daemon.
  options.args.insert(options.args.end(), names.begin(), names.end());
  options.env = session.env();
  return BackgroundProcess::start(testing::brindlex_pty_executable(), options, testing::Streams::Pipes);
}

// The framework builds a new fixture for each test, so each has its own daemon and starts with no
// terminals.
class RunningDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<PlaySession> started = PlaySession::start();
    ASSERT_TRUE(started) << started.error().to_string();
    // An optional, because the session comes from a start that can fail after the fixture is
    // built. A fatal failure in `SetUp` skips the test body, so the bodies dereference it without
    // a check.
    session.emplace(std::move(*started));
    Result<Registration> read = read_registration(session->runtime_dir());
    ASSERT_TRUE(read) << read.error().to_string();
    // Kept as a copy because `stop` removes service.json, and the stop test still needs the pid
    // afterwards.
    registration = *read;
  }

  std::optional<PlaySession> session;
  Registration registration;
};

TEST_F(RunningDaemonTest, StatusAndListShowTheTerminals) {
  EXPECT_EQ(session->run({"list"}).out, "no terminals; try `new`\n");
  const Created exited = create(*session, "/bin/sh -c 'printf hello; exit 3'");
  const Created sleeping = create(*session, "sleep 60");
  // The first shell ends on its own time; without this wait the list below could still show it as
  // running.
  ASSERT_TRUE(session->repeat_until("list", "Exited"));

  const ProgramRun status = session->run({"status"});
  EXPECT_EQ(status.out, cat("brindlex-pty running: pid=", registration.pid, " instance=", registration.instance_id,
                            " terminals=2\n"));
  EXPECT_EQ(status.exit, (ProcessExit{0, 0}));
  const ProgramRun list = session->run({"list"});
  // The exited terminal stays listed with its output range: `hello` without a newline is five
  // bytes, hence raw=0..5, and 3 is the status given to `exit`. `sleep` prints nothing, hence
  // raw=0..0.
  EXPECT_EQ(list.out,
            cat(exited.id, "  pid=Some(", exited.pid, ")  100x30  Exited { exit_code: Some(3) }  raw=0..5  /bin/sh\n",
                sleeping.id, "  pid=Some(", sleeping.pid, ")  100x30  Running  raw=0..0  sleep\n"));
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.exit, (ProcessExit{0, 0}));
}

TEST_F(RunningDaemonTest, WatchCopiesTheTerminalsOutputUntilItExits) {
  // Two watches at once, each its own observer.
  const Created live = create(*session, R"(/bin/sh -c 'echo one; read x; echo "two:$x"')");
  // The shell blocks in `read x` after printing `one`, which keeps the terminal alive while both
  // watches attach.
  Result<BackgroundProcess> first = start_watch(*session, live.id);
  Result<BackgroundProcess> second = start_watch(*session, live.id);
  ASSERT_TRUE(first && second);
  // Seeing `one` proves that a watch is attached. Resizing earlier could leave one of them without
  // the event that is checked below.
  ASSERT_TRUE(first->wait_for_output("one\r\n"));
  ASSERT_TRUE(second->wait_for_output("one\r\n"));
  EXPECT_EQ(session->command("resize 120 40"), "resized to 120x40\n");
  ASSERT_TRUE(first->wait_for_error("\nterminal resized: 120x40\n"));
  // This is the line `read x` waits for: the shell prints `two:go` and exits with 0, which ends
  // both watches.
  ASSERT_TRUE(session->command("run go"));

  for (BackgroundProcess* watch : {&*first, &*second}) {
    EXPECT_EQ(watch->wait_exit(), (ProcessExit{0, 0}));
    EXPECT_EQ(watch->error(), "\nterminal resized: 120x40\n\nterminal exited: Some(0)\n");
  }
  Result<ServiceHandle> handle = verify_service(session->runtime_dir());
  ASSERT_TRUE(handle) << handle.error().to_string();
  // A replay from offset 0 is the reference for the copied bytes. They are not spelled out here,
  // as the terminal's echo of the typed line may be among them.
  Result<ReplayChunk> everything = client_replay(*handle, live.id, 0);
  ASSERT_TRUE(everything) << everything.error().to_string();
  EXPECT_NE(everything->data.find("two:go\r\n"), std::string::npos) << everything->data;
  EXPECT_EQ(first->output(), everything->data);
  EXPECT_EQ(second->output(), everything->data);

  // Once the terminal has exited: the kept output, then its exit.
  const ProgramRun late = session->run({"watch", std::to_string(live.id)});
  EXPECT_EQ(late.out, everything->data);
  // The resize came before this watch attached, so only the exit is reported.
  EXPECT_EQ(late.err, "\nterminal exited: Some(0)\n");
  EXPECT_EQ(late.exit, (ProcessExit{0, 0}));
}

TEST_F(RunningDaemonTest, ListEscapesTheControlsInATitleTheChildSets) {
  // CSI as one C1 character, then DEL and NEL: the emulator keeps these in
  // a title (C0 controls it drops), and a terminal that honours C1 would
  // clear its screen.
  const Created titled =
      create(*session, R"(/bin/sh -c 'printf "\033]2;top\302\2332J\177\302\205end\007ready\n"; exec sleep 60')");
  // `ready` is printed after the title sequence, so once it is on the screen the title has been
  // processed.
  ASSERT_TRUE(session->repeat_until("wait 20", "│ ready\n"));
  // The 25 bytes are 4 for the sequence's start, 3 for `top`, 2 for U+009B, 2 for `2J`, 1 for DEL,
  // 2 for U+0085, 3 for `end`, 1 for BEL, and 7 for `ready` with its newline turned into CR LF.
  // The title expected is plain text, with each control spelled as an escape.
  const std::string line = cat(titled.id, "  pid=Some(", titled.pid, ")  100x30  Running  raw=0..25",
                               R"(  top\u{9b}2J\u{7f}\u{85}end)", "\n");
  const ProgramRun list = session->run({"list"});
  EXPECT_EQ(list.out, line);
  EXPECT_EQ(list.exit, (ProcessExit{0, 0}));
  EXPECT_EQ(session->command("list"), line);
}

TEST_F(RunningDaemonTest, WatchWithoutStandardErrorKeepsItsSubscriptionClean) {
  // The watch's event lines must not reach the daemon through a socket
  // that took the closed descriptor: anything the client sends ends its
  // subscription.
  const Created live = create(*session, R"(/bin/sh -c 'echo one; read x; echo "two:$x"')");
  // A new descriptor takes the lowest free number, so with 2 closed the client's socket could
  // become its standard error.
  Result<BackgroundProcess> blind = start_watch(*session, live.id, {STDERR_FILENO});
  Result<BackgroundProcess> seeing = start_watch(*session, live.id);
  ASSERT_TRUE(blind && seeing);
  ASSERT_TRUE(blind->wait_for_output("one\r\n"));
  ASSERT_TRUE(seeing->wait_for_output("one\r\n"));
  EXPECT_EQ(session->command("resize 120 40"), "resized to 120x40\n");
  // Both have the event now.
  ASSERT_TRUE(seeing->wait_for_error("\nterminal resized: 120x40\n"));
  ASSERT_TRUE(session->command("run go"));

  EXPECT_EQ(seeing->wait_exit(), (ProcessExit{0, 0}));
  EXPECT_EQ(blind->wait_exit(), (ProcessExit{0, 0}));
  EXPECT_NE(seeing->output().find("two:go\r\n"), std::string::npos) << seeing->output();
  // Had the resize notice ended the blind watch's subscription, its output would lack what came
  // after, `two:go` included.
  EXPECT_EQ(blind->output(), seeing->output());
}

TEST_F(RunningDaemonTest, WatchOfAnUnknownTerminalFailsWithoutOutput) {
  const ProgramRun run = session->run({"watch", "1"});
  EXPECT_EQ(run.out, "");
  // The text of a read that meets the end of the stream: the daemon closes the connection without
  // an answer.
  EXPECT_EQ(run.err, "error: failed to fill whole buffer\n");
  EXPECT_EQ(run.exit, (ProcessExit{1, 0}));
}

TEST_F(RunningDaemonTest, StopEndsTheDaemonAndItsWatches) {
  const Created sleeping = create(*session, "/bin/sh -c 'echo ready; exec sleep 60'");
  Result<BackgroundProcess> watch = start_watch(*session, sleeping.id);
  ASSERT_TRUE(watch);
  // Attached once the output shows.
  ASSERT_TRUE(watch->wait_for_output("ready\r\n"));

  const ProgramRun stop = session->run({"stop"});
  EXPECT_EQ(stop.out, cat("stopped brindlex-pty pid=", registration.pid, " (all terminals exited)\n"));
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(stop.exit, (ProcessExit{0, 0}));
  EXPECT_FALSE(std::filesystem::exists(session->runtime_dir() + "/service.json"));

  // The stream ends with no exit event for the terminal, so the watch reports a failed read
  // instead of `terminal exited`.
  EXPECT_EQ(watch->wait_exit(), (ProcessExit{1, 0}));
  EXPECT_EQ(watch->output(), "ready\r\n");
  EXPECT_EQ(watch->error(), "error: failed to fill whole buffer\n");

  // The playground, its daemon gone, still ends cleanly.
  session->process().close_input();
  EXPECT_EQ(session->process().wait_exit(), (ProcessExit{0, 0}));
  // After `stop` only service.json was checked; the directory itself must be gone once the
  // playground has ended.
  EXPECT_FALSE(std::filesystem::exists(session->runtime_dir()));
  EXPECT_EQ(session->run({"status"}).exit, (ProcessExit{1, 0}));
}

}  // namespace
}  // namespace brindlex
