// `play` as a user drives it: the built executable starts and owns a real
// daemon, its standard input takes one command a line, and every way the
// playground ends stops the daemon and removes its runtime files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/playground_output.h"
#include "runtime/registration_file.h"
#include "support/play_session.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::BackgroundProcess;
using testing::PlaySession;
using testing::ProcessExit;
using testing::ProgramOptions;
using testing::ProgramRun;
using testing::TempDir;

PlaySession start_session() {
  Result<PlaySession> session = PlaySession::start({"SHELL=/bin/sh"});
  EXPECT_TRUE(session) << session.error().to_string();
  if (!session) std::abort();
  return std::move(*session);
}

// The id in "created terminal {id} (pid Some({pid}))\n"; 0 when the text
// is not that line.
std::uint64_t created_id(const std::optional<std::string>& printed) {
  static const std::regex created(R"(created terminal ([0-9]+) \(pid Some\([0-9]+\)\)\n)");
  std::smatch match;
  if (!printed || !std::regex_match(*printed, match, created)) return 0;
  return std::stoull(match[1]);
}

std::string prompt_of(std::uint64_t id) { return cat("\npty:", id, "> "); }

// Waits for the playground to end with `exit` and checks that its daemon
// has removed its runtime files.
void expect_ended(PlaySession& session, ProcessExit exit) {
  EXPECT_EQ(session.process().wait_exit(), exit);
  EXPECT_FALSE(std::filesystem::exists(session.runtime_dir()));
}

TEST(PlayTest, GreetsWithTheBannerAndStopsTheDaemonAtTheEndOfInput) {
  PlaySession session = start_session();
  Result<Registration> registration = read_registration(session.runtime_dir());
  ASSERT_TRUE(registration) << registration.error().to_string();
  EXPECT_EQ(session.process().output(), cat("\n  brindlex-pty playground\n  owning service pid=", registration->pid,
                                            " · `quit` stops all terminals\n\n", playground_help_text, "\npty> "));
  const std::size_t before = session.process().output().size();
  session.process().close_input();
  expect_ended(session, ProcessExit{0, 0});
  EXPECT_EQ(session.process().output().substr(before), "\n");
  EXPECT_EQ(session.process().error(), "");
}

TEST(PlayTest, CreatesAndDrivesTerminalsUntilQuit) {
  PlaySession session = start_session();

  // The user's shell, titled by its name.
  const std::uint64_t shell = created_id(session.command("new"));
  ASSERT_NE(shell, 0u);
  EXPECT_EQ(session.prompt(), prompt_of(shell));
  EXPECT_TRUE(
      std::regex_match(*session.command("list"),
                       std::regex(cat(shell, R"(  pid=Some\([0-9]+\)  100x30  Running  raw=0\.\.[0-9]+  sh\n)"))));

  const std::optional<std::string> ran = session.command("run echo hi");
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->starts_with(cat("\n╭─ terminal ", shell, " · 100x30 · cursor "))) << *ran;
  EXPECT_TRUE(ran->ends_with(" bytes\n")) << *ran;
  EXPECT_TRUE(session.repeat_until("wait 20", "\n│ hi\n"));
  // send types without Enter; run adds it.
  EXPECT_EQ(session.command("send echo sent-"), "");
  ASSERT_TRUE(session.command("run ok"));
  EXPECT_TRUE(session.repeat_until("wait 20", "\n│ sent-ok\n"));
  EXPECT_EQ(session.command("resize 120 40"), "resized to 120x40\n");
  EXPECT_NE(session.command("screen")->find(cat("terminal ", shell, " · 120x40 · ")), std::string::npos);

  // A program with arguments, quoted as in a shell; its raw output with
  // every control byte escaped.
  const std::uint64_t printer = created_id(session.command(R"(new /bin/sh -c 'printf "\033[31mred\tx\n"; exit 3')"));
  ASSERT_NE(printer, 0u);
  EXPECT_EQ(session.prompt(), prompt_of(printer));
  ASSERT_TRUE(session.repeat_until("wait 20", "Exited { exit_code: Some(3) }"));
  EXPECT_EQ(session.command("replay"), "raw 0..12 (requested 0, truncated=false)\n\\u{1b}[31mred\\tx\\r\\n\n");
  EXPECT_EQ(session.command(cat("replay ", printer, " 8 ignored")),
            "raw 8..12 (requested 8, truncated=false)\n\\tx\\r\\n\n");
  EXPECT_NE(session.command("list")->find(cat("\n", printer, "  pid=Some(")), std::string::npos);
  EXPECT_NE(session.command("list")->find("  100x30  Exited { exit_code: Some(3) }  raw=0..12  /bin/sh\n"),
            std::string::npos);
  EXPECT_NE(session.command(cat("screen ", shell))->find(cat("terminal ", shell, " · 120x40")), std::string::npos);

  // Killing another terminal leaves the active one; killing the active one
  // makes the first remaining terminal active, or none.
  EXPECT_EQ(session.command(cat("use ", shell)), cat("active terminal is now ", shell, "\n"));
  EXPECT_EQ(session.command(cat("kill ", printer)), cat("terminated terminal ", printer, "\n"));
  EXPECT_EQ(session.prompt(), prompt_of(shell));
  const std::uint64_t sleeper = created_id(session.command("new sleep 60"));
  ASSERT_NE(sleeper, 0u);
  EXPECT_EQ(session.command("kill"), cat("terminated terminal ", sleeper, "\n"));
  EXPECT_EQ(session.prompt(), prompt_of(shell));
  EXPECT_EQ(session.command("kill"), cat("terminated terminal ", shell, "\n"));
  EXPECT_EQ(session.prompt(), "\npty> ");
  EXPECT_EQ(session.command("list"), "no terminals; try `new`\n");
  EXPECT_EQ(session.command("wait"), "");

  // Unknown words are reported and the playground goes on.
  EXPECT_EQ(session.command("Quit"), "unknown command Quit; type `help`\n");
  EXPECT_EQ(session.command("  list"), "unknown command ; type `help`\n");
  EXPECT_EQ(session.command(" \t "), "");
  EXPECT_EQ(session.command("help"), std::string(playground_help_text));

  // The query fixture inside a daemon terminal: the daemon's emulator
  // answers its status query.
  const std::optional<std::string> demo = session.command("demo");
  ASSERT_TRUE(demo);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*demo, match, std::regex(R"(^\n╭─ terminal ([0-9]+) · 100x30 · )"))) << *demo;
  EXPECT_EQ(session.prompt(), cat("\npty:", match[1].str(), "> "));
  EXPECT_TRUE(session.repeat_until("wait 20", "QUERY_RESPONSE_OK bytes=ESC[0n"));

  const std::size_t before = session.process().output().size();
  ASSERT_TRUE(session.process().write_input("quit\n"));
  expect_ended(session, ProcessExit{0, 0});
  EXPECT_EQ(session.process().output().substr(before), "");
  EXPECT_EQ(session.process().error(), "");
}

// The command line `args` for the runtime "play" under `dir`.
ProgramOptions play_options(const TempDir& dir, std::vector<std::string> args) {
  ProgramOptions options;
  options.args = std::move(args);
  options.args.insert(options.args.end(), {"--name", "play", "--runtime-dir", dir.path()});
  options.env = {"BRINDLEX_PTY_SOCKET_DIR=" + dir / "sockets", "SHELL=/bin/sh"};
  return options;
}

Result<BackgroundProcess> start_play_without(const TempDir& dir, int closed) {
  ProgramOptions options = play_options(dir, {"play"});
  options.closed_streams = {closed};
  return BackgroundProcess::start(testing::brindlex_pty_executable(), options, testing::Streams::Pipes);
}

// A closed standard descriptor gets the null device, not the next socket
// (the owner connection, here).
TEST(PlayTest, TakesAClosedStandardInputAsTheEndOfInput) {
  TempDir dir;
  Result<BackgroundProcess> play = start_play_without(dir, STDIN_FILENO);
  ASSERT_TRUE(play) << play.error().to_string();
  EXPECT_EQ(play->wait_exit(), (ProcessExit{0, 0}));
  EXPECT_TRUE(play->output().ends_with("\npty> \n")) << play->output();
  EXPECT_EQ(play->error(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "play"));
}

TEST(PlayTest, WritesNothingIntoTheOwnerConnectionWithoutStandardOutput) {
  TempDir dir;
  Result<BackgroundProcess> play = start_play_without(dir, STDOUT_FILENO);
  ASSERT_TRUE(play) << play.error().to_string();
  ASSERT_TRUE(play->write_input("new sleep 60\n"));
  // The daemon, had it read the banner as a frame, would have shut down:
  // the terminal would never be listed.
  bool listed = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::process_deadline;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    const ProgramRun list = testing::run_program(testing::brindlex_pty_executable(), play_options(dir, {"list"}));
    listed = list.out.ends_with("  Running  raw=0..0  sleep\n");
    if (!listed && play->wait_exit(std::chrono::milliseconds(0))) break;
  }
  EXPECT_TRUE(listed);
  play->close_input();
  EXPECT_EQ(play->wait_exit(), (ProcessExit{0, 0}));
  EXPECT_EQ(play->error(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "play"));
}

TEST(PlayTest, EndsAtTheFirstErrorAndStopsTheDaemon) {
  const std::pair<std::string, std::string> cases[] = {
      {"new 'abc", "missing closing quote"},
      {"use abc", "expected terminal ID: invalid digit found in string"},
      {"use", "expected terminal ID: cannot parse integer from empty string"},
      {"use 5", "terminal 5 not found"},
      {"run ls", "no active terminal; use `new` or `use ID`"},
      {"send x", "no active terminal; use `new` or `use ID`"},
      {"screen", "no active terminal; use `new` or `use ID`"},
      {"kill", "no active terminal; use `new` or `use ID`"},
      {"replay", "no active terminal"},
      {"replay abc", "invalid digit found in string"},
      {"replay 5 -1", "invalid digit found in string"},
      {"resize", "usage: resize COLS ROWS"},
      {"resize 80", "usage: resize COLS ROWS"},
      {"resize x", "invalid digit found in string"},
      {"resize 80 x", "invalid digit found in string"},
      {"resize 70000 24", "number too large to fit in target type"},
      {"resize 80 24", "no active terminal; use `new` or `use ID`"},
      {"wait 1x", "invalid digit found in string"},
      {"list\xff", "stream did not contain valid UTF-8"},
  };
  // All at once: each starts a daemon of its own.
  std::vector<PlaySession> sessions;
  std::vector<std::size_t> greeted;
  for (const auto& [line, error] : cases) {
    sessions.push_back(start_session());
    greeted.push_back(sessions.back().process().output().size());
    ASSERT_TRUE(sessions.back().process().write_input(line + "\nlist\n"));
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    PlaySession& session = sessions[i];
    const auto& [line, error] = cases[i];
    expect_ended(session, ProcessExit{1, 0});
    EXPECT_EQ(session.process().output().substr(greeted[i]), "") << line;
    EXPECT_EQ(session.process().error(), cat("error: ", error, "\n")) << line;
  }
}

}  // namespace
}  // namespace brindlex
