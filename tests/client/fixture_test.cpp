// The query fixture run as `brindlex-pty fixture` on a real pseudo-terminal,
// the test playing the terminal that answers its status query.
#include "client/fixture.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"
#include "support/process.h"

namespace brindlex {
namespace {

using testing::BackgroundProcess;
using testing::ProcessExit;
using testing::Streams;

// Plays the terminal's side of the fixture's dialogue: start it, wait for its status query, write
// an answer, then compare its output, exit and error text. Output accumulates from the start, so
// expected strings grow from marker() onward. The waits matter, since each shows that the fixture
// has reached the state that the next step relies on. One test gives it input that is no terminal,
// and the last calls escape_ascii without a process.
constexpr std::string_view ready_line = "FIXTURE_READY type anything; Ctrl-D exits\r\n";
const ProcessExit success{0, 0};
const ProcessExit failure{1, 0};

testing::ProgramOptions fixture_command(std::vector<std::string> options = {}) {
  testing::ProgramOptions command;
  command.args = {"fixture"};
  command.args.insert(command.args.end(), options.begin(), options.end());
  return command;
}

// The tests that check error() apart from output() pass Streams::TerminalInput; those that pass
// Streams::Terminal compare only the output.
BackgroundProcess start_fixture(Streams streams) {
  Result<BackgroundProcess> process =
      BackgroundProcess::start(testing::brindlex_pty_executable(), fixture_command(), streams);
  EXPECT_TRUE(process) << process.error().to_string();
  return std::move(*process);
}

// Holds the pid, so it can be built only once the process runs. It ends with the status query
// ESC[5n: output that contains the whole marker shows that the query is out and an answer may be
// written.
std::string marker(const BackgroundProcess& process) {
  return cat("\x1b[1;35mQUERY_FIXTURE pid=", process.pid(), "\x1b[0m\r\n\x1b[5n");
}

// Compares field by field, since a memcmp of the whole struct would also compare any padding. The
// line speeds are left out.
bool same_attributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(FixtureTest, AnswersTheQueryEchoesAndRestoresTheTerminalAtCtrlD) {
  BackgroundProcess fixture = start_fixture(Streams::Terminal);
  ASSERT_TRUE(fixture.wait_for_output(marker(fixture))) << fixture.output();
  // Read only after the marker has arrived; before that the fixture may not have switched the
  // terminal to raw mode yet.
  Result<termios> raw = fixture.terminal_attributes();
  ASSERT_TRUE(raw);
  // With ECHO off, typed bytes seen in the output come from the fixture and not from the terminal
  // driver. With ICANON off they reach it without Enter, and Ctrl-D arrives as the plain byte
  // 0x04.
  EXPECT_EQ(raw->c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(raw->c_oflag & OPOST, 0u);

  // Bytes that come with the answer are the first to be echoed.
  ASSERT_TRUE(fixture.write_input("\x1b[0nxyz"));
  // Of the seven bytes written, the first four, ESC [ 0 n, are the answer; the remaining "xyz" is
  // echoed after the ready line.
  const std::string after_query = cat("\rQUERY_RESPONSE_OK bytes=ESC[0n\r\n", ready_line, "echo: xyz");
  ASSERT_TRUE(fixture.wait_for_output(marker(fixture) + after_query)) << fixture.output();

  // What precedes Ctrl-D in its chunk is echoed before the fixture ends.
  ASSERT_TRUE(fixture.write_input("ab\x04"));
  EXPECT_EQ(fixture.wait_exit(), success);
  // Comparing the whole output also shows that the Ctrl-D byte itself is not echoed.
  EXPECT_EQ(fixture.output(), marker(fixture) + after_query + "echo: ab");
  Result<termios> after = fixture.terminal_attributes();
  ASSERT_TRUE(after);
  EXPECT_TRUE(same_attributes(*after, fixture.terminal_attributes_at_start()));
}

TEST(FixtureTest, EchoesTypedKeysUntilTheTerminalHangsUp) {
  BackgroundProcess fixture = start_fixture(Streams::Terminal);
  ASSERT_TRUE(fixture.wait_for_output("\x1b[5n")) << fixture.output();
  ASSERT_TRUE(fixture.write_input("\x1b[0n"));
  ASSERT_TRUE(fixture.wait_for_output(ready_line)) << fixture.output();
  ASSERT_TRUE(fixture.write_input("hello"));
  // Keys may arrive one by one, each with its own "echo: ".
  ASSERT_TRUE(fixture.wait_for_output([](const std::string& output) {
    // The find can't fail here, because the wait above has already seen ready_line.
    std::string echoed = output.substr(output.find(ready_line) + ready_line.size());
    // Removes the prefixes, six characters each, wherever the chunks were split: "echo: heecho:
    // llo" becomes "hello".
    for (std::size_t at; (at = echoed.find("echo: ")) != std::string::npos;) echoed.erase(at, 6);
    return echoed == "hello";
  })) << fixture.output();
  // A hang-up after the ready line is a normal end; before the answer is complete it is an error,
  // as a later test shows.
  fixture.close_input();
  EXPECT_EQ(fixture.wait_exit(), success);
}

TEST(FixtureTest, ShowsAWrongAnswerWithAsciiEscapesAndGoesOn) {
  struct Case {
    std::string_view answer;
    std::string_view shown;
  };
  // Both answers are four bytes long, like the right one. The fixture reads exactly that many
  // before it gives its verdict, so a shorter answer would leave it waiting.
  const Case cases[] = {
      {"\x1b[3n", R"(\x1b[3n)"},
      {"\t\xff\"\\", R"(\t\xff\"\\)"},
  };
  for (const Case& c : cases) {
    BackgroundProcess fixture = start_fixture(Streams::TerminalInput);
    ASSERT_TRUE(fixture.wait_for_output("\x1b[5n")) << fixture.output();
    ASSERT_TRUE(fixture.write_input(c.answer));
    ASSERT_TRUE(fixture.wait_for_output(ready_line)) << c.shown;
    EXPECT_EQ(fixture.output(), cat(marker(fixture), "\rQUERY_RESPONSE_BAD bytes=", c.shown, "\r\n", ready_line));
    ASSERT_TRUE(fixture.write_input("\x04"));
    EXPECT_EQ(fixture.wait_exit(), success) << c.shown;
    EXPECT_EQ(fixture.error(), "") << c.shown;
  }
}

TEST(FixtureTest, FailsWhenTheTerminalHangsUpBeforeTheAnswer) {
  BackgroundProcess fixture = start_fixture(Streams::TerminalInput);
  ASSERT_TRUE(fixture.wait_for_output("\x1b[5n")) << fixture.output();
  // Two of the four answer bytes, so the hang-up comes in the middle of the read.
  ASSERT_TRUE(fixture.write_input("\x1b["));
  fixture.close_input();
  EXPECT_EQ(fixture.wait_exit(), failure);
  EXPECT_EQ(fixture.error(), "error: failed to fill whole buffer\n");
}

TEST(FixtureTest, RestoresTheTerminalWhenWritingFails) {
  BackgroundProcess fixture = start_fixture(Streams::TerminalInput);
  // The fixture fails at its first write after this: the marker or the
  // verdict, which waits for the answer.
  fixture.close_output();
  ASSERT_TRUE(fixture.write_input("\x1b[0n"));
  EXPECT_EQ(fixture.wait_exit(), failure);
  // The failed write comes back as an error (EPIPE, 32) and does not end the process by SIGPIPE,
  // which would leave no chance to restore the terminal.
  EXPECT_EQ(fixture.error(), "error: Broken pipe (os error 32)\n");
  Result<termios> after = fixture.terminal_attributes();
  ASSERT_TRUE(after);
  EXPECT_TRUE(same_attributes(*after, fixture.terminal_attributes_at_start()));
}

TEST(FixtureTest, RefusesAStandardInputThatIsNoTerminal) {
  // Options are ignored: --name does not stop the fixture from running.
  testing::ProgramRun run =
      testing::run_program(testing::brindlex_pty_executable(), fixture_command({"--name", "x"}), "\x1b[0n");
  EXPECT_EQ(run.err, "error: Inappropriate ioctl for device (os error 25)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit, failure);
}

TEST(FixtureTest, EscapesAnswerBytesAsAscii) {
  using namespace std::literals;
  struct Case {
    std::string_view bytes;
    std::string_view shown;
  };
  // The sv suffix keeps the length of the literal. Without it the first case would end at its
  // leading zero byte and be empty.
  const Case cases[] = {
      {"\x00\x1f\x7f\x80\xff"sv, R"(\x00\x1f\x7f\x80\xff)"},
      {" ~AZaz09[]"sv, " ~AZaz09[]"},
      {"\\'\""sv, R"(\\\'\")"},
      {"\t\r\n"sv, R"(\t\r\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_ascii(c.bytes), c.shown) << c.shown;
}

}  // namespace
}  // namespace brindlex
