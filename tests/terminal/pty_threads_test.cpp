/*
 * Runs the reader, writer and child-wait loops on real threads, against real pseudo-terminals,
 * pipes and shell children, and checks the messages they send to the actor. Terminal output goes
 * from the slave through the reader loop and arrives as Output messages; input goes from a string
 * queue through the writer loop to the slave. Each test hands the loop copies of its channel ends
 * and then drops its own, so that a closed channel proves the loop has let go. The stop and
 * finished signals fire when their sender is reset, not by a value being sent.
 */
#include "terminal/pty_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>

#include "base/thread.h"
#include "pty/command.h"
#include "pty/pty_interrupt.h"
#include "pty/pty_pair.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using namespace testing;

// A loop running on its own thread, with a signal that fires when it has
// returned, so tests can wait for its end with a deadline.
struct RunningLoop {
  NamedThread thread;
  SignalReceiver finished;

  bool ends_within(std::chrono::milliseconds timeout) const { return fires_within(finished, timeout); }
};

// The body is taken by value and moved into the thread, so it may own move-only things such as
// descriptors. It runs once, since the bodies move their captures on into the loop they call.
template <class Body>
RunningLoop start_loop(Body body) {
  auto finished = make_signal();
  Result<NamedThread> thread =
      NamedThread::start("test-loop", [body = std::move(body), done = std::move(finished.first)]() mutable {
        body();
        // The explicit reset fires the signal as soon as the body returns, without depending on
        // when the closure itself is destroyed.
        done.reset();
      });
  EXPECT_TRUE(thread.has_value());
  return RunningLoop{std::move(*thread), std::move(finished.second)};
}

// The slave passes bytes through unchanged, so tests see exactly what was
// written.
void make_raw(int fd) {
  termios attributes{};
  ASSERT_EQ(tcgetattr(fd, &attributes), 0);
  // Raw mode turns off echo, line editing and output translation. Without it the terminal would
  // act on a \x04 sent as input instead of passing it to the reader, and a newline written by the
  // slave could reach the master as \r\n.
  cfmakeraw(&attributes);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &attributes), 0);
}

// Reads until `count` bytes have come or `timeout` passes.
std::string read_bytes(int fd, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  // The result is short after a timeout, an end of file or an error, so the caller's comparison
  // fails and shows what did arrive.
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < count && Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Waiting in slices of 10 ms lets the deadline be checked even when nothing comes.
    if (poll(&ready, 1, 10) <= 0) continue;
    char buffer[256];
    // Asks for no more than is still missing: with 4 of 6 bytes in hand it reads at most 2, and
    // later bytes stay in the terminal for the next call.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Takes what is readable at this moment. The poll with a zero timeout before each read keeps a
// blocking descriptor from waiting, and a hang-up without data ends the loop too.
std::string available_bytes(int fd) {
  std::string got;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) return got;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Collected {
  std::string output;
  // One entry per Output message, in order of arrival, to check the size of single reads after the
  // data has been joined.
  std::vector<std::size_t> chunk_sizes;
  std::optional<ActorMessage> end;  // the first message that is not Output
};

// Stops at the first message that is not Output and keeps it in end; whatever follows it stays in
// the channel. If next_message gives nothing first, end stays empty.
Collected collect_output(const Receiver<ActorMessage>& commands) {
  Collected collected;
  while (std::optional<ActorMessage> message = next_message(commands)) {
    if (auto* output = std::get_if<messages::Output>(&*message)) {
      collected.output += output->data;
      collected.chunk_sizes.push_back(output->data.size());
      continue;
    }
    collected.end = std::move(message);
    break;
  }
  return collected;
}

// Opening a directory for reading succeeds but read on it fails with EISDIR, which gives the
// reader an error that is not an end of file.
UniqueFd open_directory() { return UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(PtyReaderLoop, DeliversEveryByteInReadsOfAtMost8192ThenEofOnceTheSlaveCloses) {
  Result<PtyPair> pair = open_pty(PtySize{24, 80});
  ASSERT_TRUE(pair.has_value());
  make_raw(pair->slave.fd());
  Result<PtyReader> reader = pair->master.clone_reader();
  ASSERT_TRUE(reader.has_value());
  auto commands = make_channel<ActorMessage>(actor_command_capacity);
  RunningLoop loop = start_loop([sender = commands.first, reader = std::move(*reader)]() mutable {
    pty_reader_loop(std::move(sender), std::move(reader));
  });
  // The loop now holds the last sender, so the channel closes when the loop ends.
  commands.first.reset();

  std::string written;
  // The numbering makes a lost, repeated or reordered piece show up in the comparison. The text
  // ends with the first piece that takes it to 50000 bytes or more.
  for (int i = 0; written.size() < 50000; ++i) written += "chunk " + std::to_string(i) + ";";
  // A write to the slave may block until the master is read, so it gets its own thread while the
  // test thread empties the channel. The closure refers to pair and written, which are declared
  // earlier and therefore outlive it.
  RunningLoop slave_writer = start_loop([&] {
    std::size_t at = 0;
    while (at < written.size()) {
      const ssize_t n = write(pair->slave.fd(), written.data() + at, written.size() - at);
      if (n <= 0) break;
      // A write may take only part of the data; the next one goes on from there.
      at += static_cast<std::size_t>(n);
    }
    // When no slave descriptor is left open, Linux fails a read of the master with EIO. The loop
    // has to report that as Eof, not as a read error, and only after the pending output.
    pair->slave.release();
  });

  Collected collected = collect_output(commands.second);
  EXPECT_EQ(collected.output, written);
  for (std::size_t size : collected.chunk_sizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, pty_read_buffer_bytes);
  }
  ASSERT_TRUE(collected.end.has_value());
  EXPECT_TRUE(std::holds_alternative<messages::Eof>(*collected.end));
  EXPECT_TRUE(loop.ends_within(10s));
  EXPECT_TRUE(slave_writer.ends_within(10s));
}

TEST(PtyReaderLoop, ReportsEndOfFileAndOtherReadErrors) {
  auto [read_end, write_end] = make_pipe();
  // With the write end closed before the loop starts, its first read returns 0.
  write_end.reset();
  struct Case {
    const char* name;
    UniqueFd fd;
    bool eof;
  };
  Case cases[] = {{"closed pipe", std::move(read_end), true}, {"directory", open_directory(), false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto commands = make_channel<ActorMessage>(actor_command_capacity);
    RunningLoop loop = start_loop([sender = commands.first, reader = PtyReader(std::move(c.fd))]() mutable {
      pty_reader_loop(std::move(sender), std::move(reader));
    });
    commands.first.reset();
    std::optional<ActorMessage> message = next_message(commands.second);
    ASSERT_TRUE(message.has_value());
    if (c.eof) {
      EXPECT_TRUE(std::holds_alternative<messages::Eof>(*message));
    } else {
      auto* error = std::get_if<messages::ReadError>(&*message);
      ASSERT_NE(error, nullptr);
      EXPECT_NE(error->message.find("Is a directory"), std::string::npos) << error->message;
    }
    EXPECT_TRUE(loop.ends_within(10s));
    // Nothing follows the end: the reader has released its sender.
    EXPECT_FALSE(commands.second.recv().has_value());
  }
}

// The slave stays open throughout, so an end of file cannot be what ends the loop. The byte
// written gives it something to send to a receiver that is already gone.
TEST(PtyReaderLoop, StopsWhenTheActorHasGone) {
  Result<PtyPair> pair = open_pty(PtySize{24, 80});
  ASSERT_TRUE(pair.has_value());
  Result<PtyReader> reader = pair->master.clone_reader();
  ASSERT_TRUE(reader.has_value());
  auto commands = make_channel<ActorMessage>(actor_command_capacity);
  commands.second.reset();
  RunningLoop loop = start_loop([sender = commands.first, reader = std::move(*reader)]() mutable {
    pty_reader_loop(std::move(sender), std::move(reader));
  });
  ASSERT_EQ(write(pair->slave.fd(), "x", 1), 1);
  EXPECT_TRUE(loop.ends_within(10s));
}

TEST(PtyReaderLoop, EndsSilentlyWhenInterruptedWhileTheSlaveIsStillOpen) {
  // Fired while the reader waits for more, and fired before it has read
  // output already pending: the interrupt wins and nothing more reaches the
  // actor.
  for (bool fired_first : {false, true}) {
    SCOPED_TRACE(fired_first ? "fired with output pending" : "fired while waiting");
    Result<PtyPair> pair = open_pty(PtySize{24, 80});
    ASSERT_TRUE(pair.has_value());
    make_raw(pair->slave.fd());
    Result<PtyReader> reader = pair->master.clone_reader();
    ASSERT_TRUE(reader.has_value());
    // The loop gets a copy, and firing the test's own object reaches it: copies share one
    // interrupt.
    Result<PtyInterrupt> interrupt = PtyInterrupt::create();
    ASSERT_TRUE(interrupt.has_value());
    ASSERT_EQ(write(pair->slave.fd(), "x", 1), 1);
    // Here the byte and the interrupt are both ready before the loop exists, so its first look has
    // to prefer the interrupt.
    if (fired_first) interrupt->fire();
    auto commands = make_channel<ActorMessage>(actor_command_capacity);
    RunningLoop loop =
        start_loop([sender = commands.first, reader = std::move(*reader), interrupt = *interrupt]() mutable {
          pty_reader_loop(std::move(sender), std::move(reader), std::move(interrupt));
        });
    commands.first.reset();
    // Receiving the "x" first proves that the loop has read all there was, so the interrupt meets
    // it with nothing left to read.
    if (!fired_first) {
      std::optional<ActorMessage> message = next_message(commands.second);
      ASSERT_TRUE(message.has_value());
      auto* output = std::get_if<messages::Output>(&*message);
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(output->data, "x");
      interrupt->fire();
    }
    EXPECT_TRUE(loop.ends_within(10s));
    // Nothing was left in the channel: neither the pending "x" nor an Eof for the interrupted
    // read.
    EXPECT_FALSE(commands.second.recv().has_value());
  }
}

// Holds the test's side of what the writer loop works with: the terminal, the messages it sends
// back, the queue it reads from and the stop.
struct WriterRig {
  PtyPair pair;
  std::pair<Sender<ActorMessage>, Receiver<ActorMessage>> commands = make_channel<ActorMessage>(actor_command_capacity);
  std::pair<Sender<std::string>, Receiver<std::string>> queue = make_channel<std::string>(writer_queue_capacity);
  std::pair<SignalSender, SignalReceiver> stop = make_signal();

  // Can be used once per rig, since it gives up the ends that the loop takes over.
  RunningLoop start(PtyWriter writer, PtyInterrupt interrupt = {}) {
    RunningLoop loop = start_loop([commands = commands.first, queue = queue.second, stop = stop.second,
                                   writer = std::move(writer), interrupt = std::move(interrupt)]() mutable {
      pty_writer_loop(std::move(commands), std::move(queue), std::move(stop), std::move(writer), std::move(interrupt));
    });
    commands.first.reset();
    // A receiver kept here would hold the queue open, and is_disconnected() would stay false after
    // the loop had ended.
    queue.second.reset();
    stop.second.reset();
    return loop;
  }
};

WriterRig make_writer_rig() {
  Result<PtyPair> pair = open_pty(PtySize{24, 80});
  EXPECT_TRUE(pair.has_value());
  WriterRig rig{std::move(*pair)};
  make_raw(rig.pair.slave.fd());
  return rig;
}

TEST(PtyWriterLoop, WritesQueuedBytesInOrderAndEndsInputWithNewlineAndEofOnStop) {
  WriterRig rig = make_writer_rig();
  Result<PtyWriter> writer = rig.pair.master.take_writer();
  ASSERT_TRUE(writer.has_value());
  RunningLoop loop = rig.start(std::move(*writer));
  ASSERT_TRUE(rig.queue.first.send("abc").has_value());
  ASSERT_TRUE(rig.queue.first.send("def").has_value());
  // Both strings must be read before the stop fires, because a stop overtakes bytes that are still
  // queued.
  EXPECT_EQ(read_bytes(rig.pair.slave.fd(), 6), "abcdef");

  rig.stop.first.reset();
  EXPECT_TRUE(loop.ends_within(10s));
  // In line mode \x04 means end of input only at the start of a line; after other text it merely
  // hands that text over. The newline before it ensures a fresh line. Raw mode makes both bytes
  // visible here.
  EXPECT_EQ(read_bytes(rig.pair.slave.fd(), 2), "\n\x04");
}

TEST(PtyWriterLoop, StopWinsOverBytesStillQueued) {
  WriterRig rig = make_writer_rig();
  Result<PtyWriter> writer = rig.pair.master.take_writer();
  ASSERT_TRUE(writer.has_value());
  // Queue and stop are both ready before the loop starts, so the result does not depend on timing.
  ASSERT_TRUE(rig.queue.first.send("queued").has_value());
  rig.stop.first.reset();
  RunningLoop loop = rig.start(std::move(*writer));
  EXPECT_TRUE(loop.ends_within(10s));
  EXPECT_EQ(available_bytes(rig.pair.slave.fd()), "\n\x04");
}

TEST(PtyWriterLoop, EndsWhenTheActorClosesItsQueue) {
  WriterRig rig = make_writer_rig();
  Result<PtyWriter> writer = rig.pair.master.take_writer();
  ASSERT_TRUE(writer.has_value());
  RunningLoop loop = rig.start(std::move(*writer));
  // The stop sender is still held, so only the closed queue can end the loop, and it ends without
  // sending a message.
  rig.queue.first.reset();
  EXPECT_TRUE(loop.ends_within(10s));
  EXPECT_FALSE(rig.commands.second.recv().has_value());
}

TEST(PtyWriterLoop, ReportsAFailedWriteAndClosesItsQueue) {
  // Writing to a pipe without a reader raises SIGPIPE, which kills the process by default.
  // Ignored, it lets the write fail with EPIPE. The setting holds for the whole process and
  // outlasts this test.
  std::signal(SIGPIPE, SIG_IGN);
  WriterRig rig = make_writer_rig();
  auto [read_end, write_end] = make_pipe();
  read_end.reset();
  RunningLoop loop = rig.start(PtyWriter(std::move(write_end)));
  ASSERT_TRUE(rig.queue.first.send("lost").has_value());
  std::optional<ActorMessage> message = next_message(rig.commands.second);
  ASSERT_TRUE(message.has_value());
  auto* error = std::get_if<messages::WriteError>(&*message);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->message.find("Broken pipe"), std::string::npos) << error->message;
  EXPECT_TRUE(loop.ends_within(10s));
  // The loop held the last receiver, so later input is refused instead of piling up unread.
  EXPECT_TRUE(rig.queue.first.is_disconnected());
}

// Whether the loop ends within a bound. One that does not is then freed by
// reading the terminal's input, so that a writer that waits for the child
// fails its test instead of hanging the suite.
bool writer_ends(const RunningLoop& loop, const std::string& slave_path) {
  if (loop.ends_within(10s)) return true;
  // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK keeps
  // a read from waiting when the input is empty.
  UniqueFd terminal(open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  while (!loop.ends_within(10ms)) (void)available_bytes(terminal.get());
  return false;
}

// Counts the input bytes waiting on the slave without taking them. A failed ioctl gives -1, which
// a test for more than 0 treats as nothing there.
int unread_input(int slave) {
  int unread = 0;
  return ioctl(slave, FIONREAD, &unread) == 0 ? unread : -1;
}

TEST(PtyWriterLoop, TheStopEndsAWriteThatTheChildNeverReads) {
  WriterRig rig = make_writer_rig();
  Result<PtyWriter> writer = rig.pair.master.take_writer();
  Result<PtyInterrupt> interrupt = PtyInterrupt::create();
  ASSERT_TRUE(writer && interrupt);
  RunningLoop loop = rig.start(std::move(*writer), *interrupt);
  // More than the terminal's input holds: the rest waits for room.
  ASSERT_TRUE(rig.queue.first.send(std::string(64 * 1024, 'x')));
  // Unread input shows that the writer is already at work on the string, so the stop arrives in
  // the middle of it and not before.
  ASSERT_TRUE(eventually([&] { return unread_input(rig.pair.slave.fd()) > 0; }));

  // The stop comes first, so that a write woken by the interrupt finds it already fired.
  rig.stop.first.reset();
  interrupt->fire();
  EXPECT_TRUE(writer_ends(loop, *rig.pair.master.slave_path()));
  EXPECT_FALSE(rig.commands.second.recv().has_value());  // a stop is no failure
}

TEST(PtyWriterLoop, ReportsInputThatIsFullWhileNoProcessHasTheTerminalOpen) {
  WriterRig rig = make_writer_rig();
  Result<PtyWriter> writer = rig.pair.master.take_writer();
  ASSERT_TRUE(writer);
  // Copied for writer_ends, which opens the terminal anew by its path after the slave here is
  // closed.
  const std::string slave_path = *rig.pair.master.slave_path();
  rig.pair.slave.release();
  RunningLoop loop = rig.start(std::move(*writer));
  // Far more than the terminal's input holds. With the slave closed nobody can make room, so
  // waiting would never end and the loop must report an error; with a slave open, as in the test
  // above, it waits.
  ASSERT_TRUE(rig.queue.first.send(std::string(300 * 1000, 'x')));

  std::optional<ActorMessage> message = next_message(rig.commands.second);
  ASSERT_TRUE(message.has_value());
  auto* error = std::get_if<messages::WriteError>(&*message);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "PTY input is full and no process has the terminal open");
  EXPECT_TRUE(writer_ends(loop, slave_path));
  EXPECT_TRUE(rig.queue.first.is_disconnected());
}

TEST(ChildWaitLoop, ReportsTheExitStatusOrOneForASignal) {
  struct Case {
    const char* script;
    std::uint32_t code;
  };
  // In the last case $$ is the shell's own process id, so the shell kills itself and leaves no
  // exit status. The loop reports 1 for it, not the 137 (128 + 9) that a shell would show.
  for (const Case& c : {Case{"exit 7", 7}, Case{"exit 0", 0}, Case{"kill -KILL $$", 1}}) {
    SCOPED_TRACE(c.script);
    Result<PtyPair> pair = open_pty(PtySize{24, 80});
    ASSERT_TRUE(pair.has_value());
    CommandSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", c.script};
    Result<Child> child = spawn_command(pair->slave, spec);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    pair->slave.release();
    auto commands = make_channel<ActorMessage>(actor_command_capacity);
    auto done = make_signal();
    RunningLoop loop =
        start_loop([sender = commands.first, child = std::move(*child), done = std::move(done.first)]() mutable {
          child_wait_loop(std::move(sender), std::move(child), std::move(done));
        });
    commands.first.reset();
    std::optional<ActorMessage> message = next_message(commands.second);
    ASSERT_TRUE(message.has_value());
    auto* exited = std::get_if<messages::Exited>(&*message);
    ASSERT_NE(exited, nullptr);
    // The result holds either a code or the text of a failed wait, so the kind is checked before
    // the code is read.
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(exited->result));
    EXPECT_EQ(std::get<std::uint32_t>(exited->result), c.code);
    EXPECT_TRUE(loop.ends_within(10s));
    EXPECT_TRUE(fired(done.second));
  }
}

}  // namespace
}  // namespace brindlex
