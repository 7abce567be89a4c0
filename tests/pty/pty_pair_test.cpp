/*
 * Checks a pseudo-terminal pair on its own and then with a shell running on its slave side. The
 * bare tests call open_pty and look at descriptors, size and the one-time writer; the others go
 * through start_command or start_ready, which release the slave after the spawn, so the child's
 * exit ends the output. Expected text ends in \r\n because the terminal's output processing puts a
 * carriage return before each newline the child prints.
 */
#include "pty/pty_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string_view>

#include "support/running_command.h"

namespace brindlex {
namespace {

using testing::RunningCommand;
using testing::shell_command;
using testing::start_command;
using testing::start_ready;

bool is_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(PtyPairTest, OpensCloseOnExecPairAtTheGivenSize) {
  Result<PtyPair> pair = open_pty({30, 100, 640, 480});
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_TRUE(is_close_on_exec(pair->master.fd()));
  EXPECT_TRUE(is_close_on_exec(pair->slave.fd()));
  ASSERT_TRUE(pair->master.slave_path());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(pair->master.slave_path()->rfind("/dev/pts/", 0), 0u);
  Result<PtySize> size = pair->master.size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->rows, 30);
  EXPECT_EQ(size->cols, 100);
  EXPECT_EQ(size->pixel_width, 640);
  EXPECT_EQ(size->pixel_height, 480);
}

TEST(PtyPairTest, NoForegroundGroupBeforeAnyChild) {
  Result<PtyPair> pair = open_pty({24, 80});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->master.foreground_process_group(), std::nullopt);
}

TEST(PtyPairTest, WriterIsTakenOnlyOnceWhileReadersAreMany) {
  Result<PtyPair> pair = open_pty({24, 80});
  ASSERT_TRUE(pair);
  Result<PtyReader> first = pair->master.clone_reader();
  Result<PtyReader> second = pair->master.clone_reader();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_close_on_exec(first->fd()));
  Result<PtyWriter> writer = pair->master.take_writer();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(is_close_on_exec(writer->fd()));
  Result<PtyWriter> again = pair->master.take_writer();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "PTY writer already taken");
}

TEST(PtyPairTest, ReadsWhatTheChildPrints) {
  Result<RunningCommand> run = start_command(shell_command("printf 'hello %s\\n' world"));
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->read_to_end(), "hello world\r\n");
}

TEST(PtyPairTest, ReaderReportsEioOnceTheChildHasGone) {
  Result<RunningCommand> run = start_command(shell_command("exit 0"));
  ASSERT_TRUE(run);
  // Waiting first ensures the child's side of the terminal is closed. Linux then fails a read of
  // the master with EIO instead of returning zero bytes.
  ASSERT_TRUE(run->child.wait());
  char buffer[64];
  Result<std::size_t> n = run->reader.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().os_error(), EIO);
}

// The master is non-blocking: a plain read made before the child has
// written waits for its output, and then for the end, rather than handing
// its caller EAGAIN.
TEST(PtyPairTest, ReadWaitsForOutputThatComesLaterAndThenForTheEnd) {
  Result<RunningCommand> run = start_command(shell_command("sleep 0.2; printf late"));
  ASSERT_TRUE(run) << run.error().to_string();
  char buffer[64];
  Result<std::size_t> n = run->reader.read(buffer);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(std::string_view(buffer, *n), "late");
  n = run->reader.read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().os_error(), EIO);
}

TEST(PtyPairTest, InputReachesTheChild) {
  // Echo is off before "ready" appears, so the text found below comes from cat and not from the
  // terminal repeating its input.
  Result<RunningCommand> run = start_ready("stty -echo; echo ready; cat");
  ASSERT_TRUE(run) << run.error().to_string();
  Result<PtyWriter> writer = run->master.take_writer();
  ASSERT_TRUE(writer);
  // The newline matters: in line mode the terminal hands cat nothing until the line is complete.
  ASSERT_TRUE(writer->write_all("through cat\n"));
  ASSERT_TRUE(writer->flush());
  EXPECT_TRUE(run->read_until("through cat\r\n")) << run->output;
}

TEST(PtyPairTest, ChildSeesTheSizeAndItsChanges) {
  // The read holds the shell between the two stty calls. The resize therefore falls after the
  // first size is printed and before the second is asked for.
  Result<RunningCommand> run = start_command(shell_command("stty size; echo ready; read x; stty size"), {30, 100});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->read_until("ready\r\n"));
  EXPECT_NE(run->output.find("30 100\r\n"), std::string::npos) << run->output;
  ASSERT_TRUE(run->master.resize({40, 120}));
  Result<PtyWriter> writer = run->master.take_writer();
  ASSERT_TRUE(writer && writer->write_all("\n"));
  EXPECT_TRUE(run->read_until("40 120\r\n")) << run->output;
}

TEST(PtyPairTest, ReleasingTheWriterEndsInputWithNewlineAndEof) {
  Result<RunningCommand> run = start_ready("stty -echo; echo ready; cat; echo cat-ended");
  ASSERT_TRUE(run) << run.error().to_string();
  Result<PtyWriter> writer = run->master.take_writer();
  // No newline is written here. The release supplies one and then the end-of-file character, which
  // ends the input only at the start of a line; cat then sees end of input and the script goes on
  // to print cat-ended.
  ASSERT_TRUE(writer && writer->write_all("unterminated"));
  writer->release();
  EXPECT_EQ(writer->fd(), -1);
  EXPECT_TRUE(run->read_until("unterminated\r\ncat-ended\r\n")) << run->output;
  Result<std::uint32_t> code = run->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
}

TEST(PtyPairTest, WriterWithoutEofCharacterOnlyCloses) {
  // With eof undefined the terminal has no character that could signal the end of input, so a
  // release has nothing to send. The master stays open, which lets the test finish the line
  // itself.
  Result<RunningCommand> run = start_ready("stty -echo eof undef; echo ready; read x; echo \"got [$x]\"");
  ASSERT_TRUE(run) << run.error().to_string();
  Result<PtyWriter> writer = run->master.take_writer();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_all("a"));
  writer->release();
  // Had a newline been sent, read would already have returned "a".
  ASSERT_EQ(::write(run->master.fd(), "b\n", 2), 2);
  EXPECT_TRUE(run->read_until("got [ab]\r\n")) << run->output;
}

}  // namespace
}  // namespace brindlex
