// `status`, `list`, `watch` and `stop` as a user runs them: the built
// executable against a stand-in daemon, its standard streams and exit
// status.
#include "client/commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "protocol/frame.h"
#include "support/fake_service.h"
#include "support/process.h"

namespace brindlex {
namespace {

using testing::answer;
using testing::BackgroundProcess;
using testing::FakeService;
using testing::ProcessExit;
using testing::ProgramOptions;
using testing::ProgramRun;

// A stand-in daemon that answers Ping as the daemon of its registration
// does (by default only until it is asked to shut down) and hands every
// other request to `serve`. Neither movable nor copyable: its
// service's thread runs on it.
class Daemon {
 public:
  using Serve = std::function<void(int connection, const Envelope& envelope)>;
  // What becomes of a Ping after a Shutdown: it goes to `serve`, or is
  // answered as before (a daemon that does not stop).
  enum class AfterShutdown { ServePing, AnswerPing };

  // Requests to this daemon come through the handler built here. A Shutdown sets the flag before
  // `serve` answers it, so a client that has read the answer finds its next Ping already treated
  // the new way. The Shutdown itself still goes on to `serve`, which has to answer it.
  explicit Daemon(Serve serve, AfterShutdown after_shutdown = AfterShutdown::ServePing)
      : serve_(std::move(serve)), service_([this, after_shutdown](int connection, const Envelope& envelope) {
          if (std::holds_alternative<requests::Shutdown>(envelope.request)) {
            // With AnswerPing this stores false, so Pings are answered alike before and after the
            // Shutdown.
            shut_down_ = after_shutdown == AfterShutdown::ServePing;
          }
          if (std::holds_alternative<requests::Ping>(envelope.request) && !shut_down_) {
            answer(connection, pong());
            return;
          }
          serve_(connection, envelope);
        }) {
    // The executable finds the service through the published file, so the file has to exist before
    // a command is run.
    service_.publish(service_.registration());
  }

  static Daemon answering(std::function<Response(const Envelope&)> answer_for) {
    // The returned temporary is built directly in the caller's variable. No move takes place, so
    // the `this` that the handler captured stays right.
    return Daemon(FakeService::answering(std::move(answer_for)));
  }

  FakeService& service() { return service_; }
  // The answer to Ping that matches the registration.
  responses::Pong pong() const {
    // Verification compares the instance id, the pid and the protocol with the registration, so
    // the answer is taken from it.
    const Registration r = service_.registration();
    return responses::Pong{r.instance_id, r.pid, protocol_version, r.features};
  }

  // The command line of `command` for this daemon's runtime directory.
  ProgramOptions options(std::vector<std::string> command) const {
    // The program joins directory and name, so the runtime directory is split again: `/tmp/a/t`
    // becomes `--name t --runtime-dir /tmp/a`. The options go behind the command's own words,
    // because the first argument must be the command.
    const std::filesystem::path dir = service_.runtime_dir();
    command.insert(command.end(), {"--name", dir.filename().string(), "--runtime-dir", dir.parent_path().string()});
    ProgramOptions options;
    options.args = std::move(command);
    return options;
  }
  ProgramRun run(std::vector<std::string> command) const {
    return testing::run_program(testing::brindlex_pty_executable(), options(std::move(command)));
  }

 private:
  Serve serve_;
  std::atomic<bool> shut_down_{false};
  // Declared last, so that it is built after the two members its handler uses and destroyed before
  // them. Further up, a request could reach a member that does not exist yet.
  FakeService service_;
};

// The output range set here is what `list` prints as `raw=0..1873`.
TerminalInfo terminal(std::uint64_t id, std::optional<std::uint32_t> pid, TerminalLifecycle lifecycle) {
  TerminalInfo info;
  info.id = id;
  info.pid = pid;
  info.title = "bash";
  info.cols = 100;
  info.rows = 30;
  info.lifecycle = std::move(lifecycle);
  info.output_head = 0;
  info.output_tail = 1873;
  return info;
}

// The fake service runs inside the test and registers the pid of this process, so that is the pid
// the commands print.
const std::string pid_text = std::to_string(::getpid());

TEST(StatusCommandTest, CountsTheTerminalsOfTheVerifiedDaemon) {
  Daemon daemon = Daemon::answering([](const Envelope&) -> Response {
    return responses::Terminals{{terminal(1, 2, lifecycle::Running{}), terminal(3, 4, lifecycle::Running{})}};
  });
  const ProgramRun run = daemon.run({"status", "extra"});
  EXPECT_EQ(run.out,
            cat("brindlex-pty running: pid=", pid_text, " instance=0123456789abcdef0123456789abcdef terminals=2\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit, (ProcessExit{0, 0}));
  const std::string& token = daemon.service().registration().token;
  // The Ping comes from verifying the daemon, the List from counting its terminals, and both carry
  // the registered token.
  EXPECT_EQ(daemon.service().received(), (std::vector<Envelope>{{token, requests::Ping{}}, {token, requests::List{}}}));
}

TEST(StatusCommandTest, FailsWhereNoDaemonRuns) {
  Daemon daemon = Daemon::answering([](const Envelope&) -> Response { return responses::Ok{}; });
  // The service goes on listening. The zero connections at the end therefore show that the
  // commands give up on the missing file without trying the socket.
  std::filesystem::remove(daemon.service().runtime_dir() + "/service.json");
  for (const char* command : {"status", "list", "stop"}) {
    const ProgramRun run = daemon.run({command});
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err, "error: brindlex-pty registration is unavailable: No such file or directory (os error 2)\n")
        << command;
    EXPECT_EQ(run.exit, (ProcessExit{1, 0})) << command;
  }
  EXPECT_EQ(daemon.service().connections(), 0u);
}

TEST(StatusCommandTest, FailsPromptlyOnARegistrationThatIsNotARegularFile) {
  Daemon daemon = Daemon::answering([](const Envelope&) -> Response { return responses::Ok{}; });
  const std::string registration = daemon.service().runtime_dir() + "/service.json";
  std::filesystem::remove(registration);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The command has
  // to notice that this is no regular file without blocking on it.
  ASSERT_EQ(::mkfifo(registration.c_str(), 0600), 0);
  const ProgramRun run = daemon.run({"status"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: invalid brindlex-pty registration: not a regular file\n");
  EXPECT_EQ(run.exit, (ProcessExit{1, 0})) << "it waited on the FIFO";
  EXPECT_EQ(daemon.service().connections(), 0u);
}

TEST(ListCommandTest, PrintsOneLinePerTerminalInTheDaemonsOrder) {
  TerminalInfo titled = terminal(9, 4321, lifecycle::Failed{"no \"sh\"\there"});
  titled.title = "vim · notes";
  titled.cols = 80;
  titled.rows = 24;
  titled.output_head = 100;
  titled.output_tail = 70000;
  TerminalInfo controlled = terminal(3, 4321, lifecycle::Running{});
  // Holds an escape, a bell, a delete and U+009B, a control character encoded as C2 9B. The
  // literal is split after `\x9b` because the `2` that follows would be read as one more hex
  // digit.
  controlled.title =
      "\x1b]0;x\x07\xc2\x9b"
      "2J\x7f \\ \" \xc3\xa9";
  // Titles and failure messages are printed by different rules. The message of a Failed terminal
  // appears as a quoted string, so its quotation marks and its tab are escaped. In a title the
  // backslash, the quotation mark and the accented letter stay as they are. The ids 5, 2 and 9
  // show that the lines are not sorted.
  const std::pair<std::vector<TerminalInfo>, std::string> cases[] = {
      {{}, "no terminals; try `new`\n"},
      {{terminal(17, 4321, lifecycle::Running{})}, "17  pid=Some(4321)  100x30  Running  raw=0..1873  bash\n"},
      {{terminal(5, std::nullopt, lifecycle::Exited{3}), terminal(2, 7, lifecycle::Exited{std::nullopt}), titled},
       "5  pid=None  100x30  Exited { exit_code: Some(3) }  raw=0..1873  bash\n"
       "2  pid=Some(7)  100x30  Exited { exit_code: None }  raw=0..1873  bash\n"
       "9  pid=Some(4321)  80x24  Failed { message: \"no \\\"sh\\\"\\there\" }  raw=100..70000  vim · notes\n"},
      // A title as a child or a renaming client may set it: its controls
      // escaped, nothing else.
      {{controlled},
       R"(3  pid=Some(4321)  100x30  Running  raw=0..1873  \u{1b}]0;x\u{7}\u{9b}2J\u{7f} \ " é)"
       "\n"},
  };
  for (const auto& [terminals, lines] : cases) {
    Daemon daemon = Daemon::answering(
        [&terminals = terminals](const Envelope&) -> Response { return responses::Terminals{terminals}; });
    const ProgramRun run = daemon.run({"list"});
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit, (ProcessExit{0, 0}));
  }
}

TEST(WatchAttachmentIdTest, NamesTheProcessAndSixteenHexDigits) {
  // 42 is 2a in hexadecimal, padded on the left to sixteen digits; the second value fills all
  // sixteen. The pid stays decimal and unpadded.
  EXPECT_EQ(watch_attachment_id(4242, 42), "watch-4242-000000000000002a");
  EXPECT_EQ(watch_attachment_id(1, 0xfedcba9876543210), "watch-1-fedcba9876543210");
}

responses::Attached attached_with_replay(std::string_view replay) {
  responses::Attached attached;
  attached.terminal = terminal(12, 99, lifecycle::Running{});
  // The replay is meant to begin at offset 0, so its length is also the offset at which live
  // output goes on.
  attached.end_offset = replay.size();
  attached.replay_base64 = base64_encode(replay);
  return attached;
}

// The end offset follows from the data: five bytes sent from offset 4 make a frame from 4 to 9.
void send_output(int connection, std::uint64_t start, std::string_view data) {
  Result<void> sent = write_output_frame(connection, start, start + data.size(), data);
  EXPECT_TRUE(sent) << sent.error().to_string();
}

TEST(WatchCommandTest, CopiesReplayAndOutputUnchangedAndShowsEventsOnStandardError) {
  const std::string replay("kept\0\xff\x1b[31m\r\n", 11);
  Daemon daemon([&](int connection, const Envelope& envelope) {
    if (!std::holds_alternative<requests::Subscribe>(envelope.request)) return;
    answer(connection, attached_with_replay(replay));
    send_output(connection, replay.size(), "live ");
    // These three events are passed over in silence: the expected standard error below has text
    // for the resize and the exit alone.
    answer(connection, responses::ControllerChanged{"someone", 1});
    answer(connection, responses::TitleChanged{"vim"});
    answer(connection, responses::ForegroundProcessChanged{"vim"});
    answer(connection, responses::Resized{120, 40, 1, ""});
    // The offset skips the five bytes of `live `. The explicit length keeps the null, which must
    // reach standard output like any other byte.
    send_output(connection, replay.size() + 5, std::string("out\0put", 7));
    answer(connection, responses::Exited{0, 100});
  });
  // Started in the background rather than through run(), because the pid of the process is needed
  // to check the attachment id.
  Result<BackgroundProcess> watch = BackgroundProcess::start(testing::brindlex_pty_executable(),
                                                             daemon.options({"watch", "+12"}), testing::Streams::Pipes);
  ASSERT_TRUE(watch) << watch.error().to_string();
  EXPECT_EQ(watch->wait_exit(), (ProcessExit{0, 0}));
  // Standard output holds the bytes of the stream and nothing else; text about an event in between
  // would spoil the copy.
  EXPECT_EQ(watch->output(), replay + "live " + std::string("out\0put", 7));
  EXPECT_EQ(watch->error(), "\nterminal resized: 120x40\n\nterminal exited: Some(0)\n");

  const std::vector<Envelope> received = daemon.service().received();
  // The first request is the Ping of the verification, the second the subscription.
  ASSERT_EQ(received.size(), 2u);
  const auto* subscribe = std::get_if<requests::Subscribe>(&received[1].request);
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(subscribe->id, 12u);
  EXPECT_EQ(subscribe->offset, 0u);
  EXPECT_EQ(subscribe->role, Role::Observer);
  EXPECT_FALSE(subscribe->takeover);
  EXPECT_TRUE(std::regex_match(subscribe->attachment_id, std::regex(cat("watch-", watch->pid(), "-[0-9a-f]{16}"))))
      << subscribe->attachment_id;
}

TEST(WatchCommandTest, EndsWithTheStreamsLastMessage) {
  struct Case {
    const char* name;
    bool attach;
    std::optional<Response> last;  // none: the connection closes
    std::string out;
    std::string err;
    int status;
  };
  // Exited ends the watch with status 0 even when it carries no exit code; the other endings give
  // 1. What was replayed before the ending stays on standard output. In the last row no Attached
  // answer comes, so nothing is written there.
  const Case cases[] = {
      {"exit without code", true, responses::Exited{std::nullopt, 4}, "seen", "\nterminal exited: None\n", 0},
      {"error", true, responses::Error{"terminal detached"}, "seen", "error: terminal detached\n", 1},
      {"other kind", true, responses::Ok{}, "seen", "error: unexpected stream response: Ok\n", 1},
      {"end of stream", true, std::nullopt, "seen", "error: failed to fill whole buffer\n", 1},
      {"unknown id", false, std::nullopt, "", "error: failed to fill whole buffer\n", 1},
  };
  for (const Case& c : cases) {
    Daemon daemon([&](int connection, const Envelope& envelope) {
      // Returning closes the connection. For the unknown id that happens before any answer, so the
      // subscription itself fails.
      if (!std::holds_alternative<requests::Subscribe>(envelope.request) || !c.attach) return;
      answer(connection, attached_with_replay("seen"));
      if (c.last) answer(connection, *c.last);
    });
    const ProgramRun run = daemon.run({"watch", "12"});
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.exit, (ProcessExit{c.status, 0})) << c.name;
  }
}

TEST(WatchCommandTest, FailsOnceItsStandardOutputIsClosed) {
  // Holds the output back until the test has closed its end of the pipe. Sent earlier, `lost`
  // could be written with success and the watch would not fail. The replay is empty for the same
  // reason.
  std::promise<void> output_closed;
  Daemon daemon([&](int connection, const Envelope& envelope) {
    if (!std::holds_alternative<requests::Subscribe>(envelope.request)) return;
    answer(connection, attached_with_replay(""));
    output_closed.get_future().wait();
    send_output(connection, 0, "lost");
    char byte;
    // Keeps the connection open until the client closes it, so the watch ends by its failed write
    // and not by the end of the stream.
    while (::recv(connection, &byte, 1, 0) > 0) {
    }
  });
  Result<BackgroundProcess> watch = BackgroundProcess::start(testing::brindlex_pty_executable(),
                                                             daemon.options({"watch", "12"}), testing::Streams::Pipes);
  ASSERT_TRUE(watch) << watch.error().to_string();
  watch->close_output();
  output_closed.set_value();
  // Status 1 with a message shows that the write came back with EPIPE, which is 32 on Linux. The
  // default action of SIGPIPE would have ended the process without a word.
  EXPECT_EQ(watch->wait_exit(), (ProcessExit{1, 0}));
  EXPECT_EQ(watch->error(), "error: Broken pipe (os error 32)\n");
}

TEST(StopCommandTest, WaitsUntilTheDaemonHasRemovedItsRegistration) {
  // After its Ok the daemon refuses every connection unanswered, as one
  // does that is stopping its terminals, and only later removes
  // service.json.
  std::atomic<int> checks_after_shutdown{0};
  // Known once the daemon exists; handed to its thread through the future.
  std::promise<std::string> registration_file_known;
  std::shared_future<std::string> registration_file = registration_file_known.get_future().share();
  Daemon daemon([&](int connection, const Envelope& envelope) {
    if (std::holds_alternative<requests::Shutdown>(envelope.request)) {
      answer(connection, responses::Ok{});
      return;
    }
    // Returning without an answer refuses the check. The first two checks leave the file in place,
    // so `stop` must not take a refused connection for the end. The third removes the file, and
    // the next look finds no registration.
    if (++checks_after_shutdown == 3) std::filesystem::remove(registration_file.get());
  });
  registration_file_known.set_value(daemon.service().runtime_dir() + "/service.json");
  Result<BackgroundProcess> stop =
      BackgroundProcess::start(testing::brindlex_pty_executable(), daemon.options({"stop"}), testing::Streams::Pipes);
  ASSERT_TRUE(stop) << stop.error().to_string();
  EXPECT_EQ(stop->wait_exit(), (ProcessExit{0, 0}));
  EXPECT_EQ(stop->output(), cat("stopped brindlex-pty pid=", pid_text, " (all terminals exited)\n"));
  EXPECT_EQ(stop->error(), "");
  EXPECT_EQ(checks_after_shutdown, 3);
  const std::string& token = daemon.service().registration().token;
  const std::vector<Envelope> received = daemon.service().received();
  // One Ping to verify the daemon, the Shutdown, then the three unanswered checks. Once the file
  // is gone no further connection is made.
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[1], (Envelope{token, requests::Shutdown{}}));
}

TEST(StopCommandTest, ReportsAnAnswerOtherThanOk) {
  // Daemon answers the Ping itself, so verification succeeds and the Owned answer meets the
  // Shutdown.
  Daemon daemon = Daemon::answering([](const Envelope&) -> Response { return responses::Owned{}; });
  const ProgramRun run = daemon.run({"stop"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: unexpected brindlex-pty response: Owned\n");
  EXPECT_EQ(run.exit, (ProcessExit{1, 0}));
}

TEST(StopCommandTest, GivesUpOnADaemonStillAnsweringAfterFiveSeconds) {
  Daemon daemon(FakeService::answering([](const Envelope&) -> Response { return responses::Ok{}; }),
                Daemon::AfterShutdown::AnswerPing);
  const auto start = std::chrono::steady_clock::now();
  // Called directly rather than through the executable, so that the time can be held against
  // stop_timeout. The clock starts before the verification, so `waited` is a little longer than
  // the waiting alone.
  Result<void> stopped = stop_service(daemon.service().runtime_dir());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), cat("brindlex-pty pid=", pid_text, " did not stop within 5s"));
  EXPECT_GE(waited, stop_timeout);
  // The verification and the Shutdown take two connections, so more than ten leaves at least nine
  // checks: the wait asks again and again instead of sleeping once.
  EXPECT_GT(daemon.service().connections(), 10u);
}

}  // namespace
}  // namespace brindlex
