/*
 * Drives a terminal actor through a harness that stands in for its neighbours, and checks what
 * comes out at its edges: events to subscribers, bytes for the writer, the shared info and the
 * answer to each request. Messages are either queued ahead of the start, which takes timing out of
 * a test, or sent to a running actor and followed by a sync or a request, because output itself is
 * not answered. The later tests fill the writer's queue first, so that replies and writes have to
 * wait, and then make room step by step. The last ones end the actor by stop, closed queue,
 * exception or failed start and look at what it releases.
 */
#include "terminal/terminal_actor.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "terminal/actor_harness.h"
#include "terminal/spawn_terminal.h"
#include "terminal/terminal_harness.h"
#include "terminal/writer_backlog.h"

namespace brindlex {
namespace {

using testing::ActorHarness;
using testing::ActorOptions;
using testing::deadline;
using testing::drain;
using testing::next_event;
using testing::quiet_period;
using testing::shell_command;

// A Subscribe message to queue ahead of the actor's start, with the end its
// answer comes on.
struct QueuedSubscribe {
  ActorMessage message;
  Receiver<Result<AttachmentGrant>> answer;
};

// The answer channel holds one result, so the actor can answer before the test looks. The
// subscription asks for output from offset 0, which makes the first event of a fresh terminal
// start there.
QueuedSubscribe queued_observer(const std::string& id) {
  auto [reply, answer] = make_channel<Result<AttachmentGrant>>(1);
  return {messages::Subscribe{std::move(reply), id, 0, Role::Observer, false}, std::move(answer)};
}

// Gives a marker text for other kinds of event, so a comparison against expected output fails with
// a readable message instead of reading through a null pointer.
std::string output_data(const TerminalEvent& event) {
  const auto* output = std::get_if<events::Output>(&event);
  return output ? output->data : "<not output>";
}

// A start can fail on its size or on the info lock. In either case ready() reports false and the
// reason is found in the thread's result, which is an error value and not an abnormal end.
TEST(TerminalActorStartTest, FailsWithoutAnsweringReadiness) {
  struct Case {
    std::uint16_t cols, rows;
    bool poisoned;
    std::string error;
  };
  // The poisoned row has a valid size, so the lock is the one thing that can fail it.
  const std::vector<Case> cases = {
      {0, 24, false, "terminal dimensions must be positive"},
      {80, 0, false, "terminal dimensions must be positive"},
      {80, 24, true, "terminal info lock poisoned"},
  };
  for (const Case& c : cases) {
    ActorHarness actor(ActorOptions{.cols = c.cols, .rows = c.rows, .poison_info = c.poisoned});
    EXPECT_FALSE(actor.ready());
    auto outcome = actor.join();
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(*outcome.result);
    EXPECT_EQ(outcome.result->error().to_string(), c.error);
  }
}

// The limit is tested before a chunk is added, not after, so a batch may pass 8192 bytes. With
// 8191 bytes held the batch is still open and takes a whole 8192 more, giving 16383. Three chunks
// of 4000 make 12000, which closes it, and the 10 that follow start another.
TEST(TerminalActorBatchTest, ChunksAlreadyQueuedJoinOneBatchUntilItIsFull) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {{8192, 1}, {8192, 1}},
      {{8191, 1, 5}, {8192, 5}},
      {{8191, 8192}, {16383}},
      {{100, 200, 300}, {600}},
      {{4000, 4000, 4000, 10}, {12000, 10}},
  };
  for (const Case& c : cases) {
    // The subscription goes in front of the output, so the observer is attached before the first
    // byte and sees every batch as an event.
    QueuedSubscribe observer = queued_observer("watch");
    std::vector<ActorMessage> queued;
    queued.push_back(std::move(observer.message));
    std::size_t total = 0;
    for (std::size_t size : c.chunks) {
      queued.push_back(messages::Output{std::string(size, 'x')});
      total += size;
    }
    ActorHarness actor(ActorOptions{.queued = std::move(queued)});
    auto attachment = ActorHarness::await(observer.answer);
    ASSERT_TRUE(attachment);

    // Batches have to join without gap or overlap: for 8191, 1, 5 the events cover 0 to 8192 and
    // then 8192 to 8197.
    std::uint64_t offset = 0;
    for (std::size_t size : c.batches) {
      auto event = next_event(attachment->events);
      ASSERT_TRUE(event);
      const auto* output = std::get_if<events::Output>(&*event);
      ASSERT_TRUE(output);
      EXPECT_EQ(output->start_offset, offset);
      EXPECT_EQ(output->end_offset, offset + size);
      EXPECT_EQ(output->data.size(), size);
      offset += size;
    }
    // Ties the two columns of the table together: a row whose batches do not add up to its chunks
    // fails here.
    EXPECT_EQ(offset, total);
  }
}

// Far above the window, so that a loaded machine stays under it, and far
// below what a batch held until more output comes, or a window in the
// wrong unit, would take.
constexpr std::chrono::milliseconds lone_chunk_bound{100};

// 8191 bytes are one short of a full batch, so size cannot close it and the window has to. The
// single byte sent afterwards is a batch of its own, from 8191 to 8192.
TEST(TerminalActorBatchTest, LoneChunkWaitsOutTheWindowThenFlushesPromptly) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto attachment = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(attachment);

  const auto sent = Clock::now();
  actor.output(std::string(8191, 'a'));
  auto first = next_event(attachment->events);
  ASSERT_TRUE(first);
  const auto took = Clock::now() - sent;
  // The clock was read before the chunk was sent, so the time measured contains the whole window,
  // and a batch flushed early shows as too short.
  EXPECT_GE(took, output_batch_window);
  EXPECT_LT(took, lone_chunk_bound);
  EXPECT_EQ(output_data(*first).size(), 8191u);

  actor.output("b");
  auto second = next_event(attachment->events);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (TerminalEvent{events::Output{8191, 8192, "b"}}));
}

TEST(TerminalActorBatchTest, ChunksArrivingInsideTheWindowShareOneBatch) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto attachment = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(attachment);

  // The second chunk follows the first by a third of the window, so that it
  // comes while the actor waits for more: a batch that did not wait would
  // close without it. A try counts only when the test thread sent both
  // within 0.8 of the window; one held up longer tries again.
  const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(output_batch_window) / 3;
  // Multiplies before it divides, since the arithmetic is on whole microseconds and 8 / 10 alone
  // would be zero.
  const auto late = std::chrono::duration_cast<std::chrono::microseconds>(output_batch_window) * 8 / 10;
  std::uint64_t offset = 0;
  int counted = 0;
  for (int attempt = 0; attempt < 50 && counted < 3; ++attempt) {
    const auto first_sent = Clock::now();
    actor.output("first");
    // Spins instead of sleeping, because a sleep may overrun by more than the window lasts.
    while (Clock::now() < first_sent + gap) {
    }
    actor.output("second");
    const bool inside = Clock::now() - first_sent < late;

    std::vector<TerminalEvent> batches;
    // The two chunks are 5 and 6 bytes, so the attempt is complete once an event ends at offset +
    // 11, whether they came as one batch or two. An attempt that does not count is read to its end
    // as well, or its leftovers would be taken for the next one's.
    for (std::uint64_t end = offset; end < offset + 11;) {
      auto event = next_event(attachment->events);
      ASSERT_TRUE(event);
      ASSERT_TRUE(std::holds_alternative<events::Output>(*event));
      end = std::get<events::Output>(*event).end_offset;
      batches.push_back(std::move(*event));
    }
    if (inside) {
      EXPECT_EQ(batches, std::vector<TerminalEvent>{(events::Output{offset, offset + 11, "firstsecond"})});
      ++counted;
    }
    offset += 11;
  }
  EXPECT_EQ(counted, 3) << "the test thread was never quick enough to send both chunks inside the window";
}

// A request closes the batch in front of it. From the queue abc, replay, def, replay, the first
// answer covers offsets 0 to 3 and the second 0 to 6, though all of it was waiting before the
// actor started.
TEST(TerminalActorBatchTest, RequestDuringBatchIsServedAfterItsOutputEvent) {
  QueuedSubscribe observer = queued_observer("watch");
  auto [first_reply, first_answer] = make_channel<Result<ReplayChunk>>(1);
  auto [second_reply, second_answer] = make_channel<Result<ReplayChunk>>(1);
  std::vector<ActorMessage> queued;
  queued.push_back(std::move(observer.message));
  queued.push_back(messages::Output{"abc"});
  queued.push_back(messages::Replay{std::move(first_reply), 0});
  queued.push_back(messages::Output{"def"});
  queued.push_back(messages::Replay{std::move(second_reply), 0});
  ActorHarness actor(ActorOptions{.queued = std::move(queued)});
  auto attachment = ActorHarness::await(observer.answer);
  ASSERT_TRUE(attachment);

  auto first = ActorHarness::await(first_answer);
  ASSERT_TRUE(first);
  // The batch's event was out before the request was answered, and the
  // output queued behind the request was not part of it.
  auto delivered = drain(attachment->events);
  // Looks at the front alone: by the time the queue is drained the actor may have gone on and
  // delivered "def" too.
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.front(), (TerminalEvent{events::Output{0, 3, "abc"}}));
  EXPECT_EQ(*first, (ReplayChunk{"abc", 0, 0, 3, false}));

  auto second = ActorHarness::await(second_answer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (ReplayChunk{"abcdef", 0, 0, 6, false}));
}

// The head is the total less the budget once the budget is passed: 2097162 - 2097152 = 10. A
// budget of 0 keeps nothing, so head and tail meet at 5000, while 100 bytes under a budget of 4096
// leave the head at 0.
TEST(TerminalActorOutputTest, PublishesTheKeptRangeInTheInfo) {
  struct Case {
    std::uint64_t budget;
    std::size_t total;
    std::uint64_t head;
  };
  const std::vector<Case> cases = {
      {2097152, 2097152 + 10, 10},
      {0, 5000, 5000},
      {4096, 100, 0},
  };
  for (const Case& c : cases) {
    ActorHarness actor(ActorOptions{.budget = c.budget});
    ASSERT_TRUE(actor.ready());
    // Sends pieces of at most 8192 bytes; in the first row that is 256 full ones and a last one of
    // 10.
    for (std::size_t sent = 0; sent < c.total; sent += 8192) {
      actor.output(std::string(std::min<std::size_t>(8192, c.total - sent), 'z'));
    }
    // Output has no answer to wait for, so the info is read after a sync; without it the offsets
    // could still be those of an earlier chunk.
    actor.sync();
    TerminalInfo info = actor.info();
    EXPECT_EQ(info.output_head, c.head) << c.budget;
    EXPECT_EQ(info.output_tail, c.total) << c.budget;

    auto from_start = actor.replay(0);
    ASSERT_TRUE(from_start);
    EXPECT_EQ(from_start->data.size(), c.total - c.head);
    EXPECT_EQ(from_start->available_offset, c.head);
    // The replay asks for offset 0, which is lost as soon as the head has moved past it. The data
    // then starts at the head and the chunk is marked as truncated.
    EXPECT_EQ(from_start->truncated, c.head > 0);
  }
}

// The tail itself is a valid place to read from and gives an empty chunk, as for a client that has
// seen everything. One byte further is an error, not an empty answer.
TEST(TerminalActorOutputTest, ReplayBeyondTheTailIsRefused) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  actor.output("hello");
  auto at_tail = actor.replay(5);
  ASSERT_TRUE(at_tail);
  EXPECT_EQ(*at_tail, (ReplayChunk{"", 5, 5, 5, false}));
  auto beyond = actor.replay(6);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "requested offset 6 is beyond tail 5");
}

// ESC [5n asks for the terminal's status and ESC [6n for the cursor position. The replies, "ok"
// and row 1, column 1, are input for the child, so they leave through the writer's queue.
TEST(TerminalActorOutputTest, AnswersTerminalQueriesOntoTheWriterQueue) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  actor.output("\x1b[5n");
  EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n");

  // Two queries in one batch are answered in the order asked, in one
  // buffer.
  actor.output("\x1b[5n\x1b[6n");
  EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n\x1b[1;1R");
}

// A subscriber gets the raw bytes first and the title derived from them second, and the same title
// is in the shared info by then.
TEST(TerminalActorOutputTest, TitleChangeFollowsTheOutputThatSetIt) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto attachment = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(attachment);
  const std::string set_title = "\x1b]0;hello\x07";
  actor.output(set_title);
  EXPECT_EQ(next_event(attachment->events), (TerminalEvent{events::Output{0, set_title.size(), set_title}}));
  EXPECT_EQ(next_event(attachment->events), (TerminalEvent{events::TitleChanged{"hello"}}));
  EXPECT_EQ(actor.info().title, "hello");

  // The same title again changes nothing: no event.
  actor.output(set_title);
  // The repeated bytes are still output and bring their own event, which is taken here so that
  // what is left would have to be a title event.
  ASSERT_TRUE(next_event(attachment->events));
  actor.sync();
  EXPECT_TRUE(drain(attachment->events).empty());
}

// A poisoned info lock costs the published offsets, so the tail there stays 0, but the actor goes
// on and the replay still holds the three bytes.
TEST(TerminalActorOutputTest, InfoLockPoisonedSkipsOffsetsButKeepsServing) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  testing::poison(*actor.shared_info());
  actor.output("abc");
  auto chunk = actor.replay(0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "abc");
  EXPECT_EQ(actor.info().output_tail, 0u);
}

// The default argument is evaluated at each call, so a plain refresh works on a new scan, while a
// caller can pass one table to several actors.
Result<void> refresh(ActorHarness& actor, std::shared_ptr<const ProcessTable> processes = scan_process_table()) {
  return actor.ask<void>([&](ReplySender<void> reply) { return messages::Refresh{std::move(reply), processes}; });
}

// A list of optionals keeps two things apart: an empty list means no change was announced, and a
// list holding nullopt means that the foreground process went away.
std::vector<std::optional<std::string>> foreground_changes(const Receiver<TerminalEvent>& events) {
  std::vector<std::optional<std::string>> changes;
  for (const TerminalEvent& event : drain(events)) {
    if (const auto* changed = std::get_if<events::ForegroundProcessChanged>(&event)) {
      changes.push_back(changed->process);
    }
  }
  return changes;
}

TEST(TerminalActorQueriesTest, RefreshStoresTheForegroundProcessAndAnnouncesChangesOnly) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto watcher = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(watcher);

  // Nobody on the terminal yet: nothing to store, nothing to announce.
  ASSERT_TRUE(refresh(actor));
  EXPECT_TRUE(foreground_changes(watcher->events).empty());

  auto child = actor.spawn(CommandSpec{.program = "sleep", .args = {"30"}, .cwd = "/", .env = {}});
  ASSERT_TRUE(child) << child.error().to_string();
  // Until the exec the child still carries this program's name.
  std::vector<std::optional<std::string>> changes;
  // Refreshes until the exec has happened. The name of the test program may be announced on the
  // way, so the changes are gathered over all rounds and just the last one has to be "sleep".
  while (actor.info().foreground_process != "sleep" && Clock::now() < deadline()) {
    ASSERT_TRUE(refresh(actor));
    for (auto& change : foreground_changes(watcher->events)) changes.push_back(std::move(change));
  }
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), "sleep");
  // The same process is found again, so nothing is announced.
  ASSERT_TRUE(refresh(actor));
  EXPECT_TRUE(foreground_changes(watcher->events).empty());

  ASSERT_TRUE(child->killer().kill());
  // kill() merely sends the signal. Waiting for the child makes sure it has gone before the
  // refresh, which would otherwise still find it.
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(refresh(actor));
  EXPECT_EQ(foreground_changes(watcher->events), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(actor.info().foreground_process, std::nullopt);
}

TEST(TerminalActorQueriesTest, RefreshesOfSeveralTerminalsShareOneScan) {
  ActorHarness first;
  ActorHarness second;
  ASSERT_TRUE(first.ready() && second.ready());
  const CommandSpec sleeper{.program = "sleep", .args = {"30"}, .cwd = "/", .env = {}};
  auto first_child = first.spawn(sleeper);
  auto second_child = second.spawn(sleeper);
  ASSERT_TRUE(first_child && second_child);
  // A made-up scan, so that the names can only come from it: each child
  // leads the foreground group of its own terminal.
  std::vector<ProcEntry> entries = {
      {"first-made-up", first_child->pid(), 1, first_child->pid()},
      {"second-made-up", second_child->pid(), 1, second_child->pid()},
  };
  auto processes = std::make_shared<const ProcessTable>(make_process_table(std::move(entries), "/no-such-proc"));

  ASSERT_TRUE(refresh(first, processes));
  ASSERT_TRUE(refresh(second, processes));
  EXPECT_EQ(first.info().foreground_process, "first-made-up");
  EXPECT_EQ(second.info().foreground_process, "second-made-up");
  // The sleeps would run for 30 seconds, so both children are ended and reaped before the test
  // returns.
  for (auto* child : {&*first_child, &*second_child}) {
    ASSERT_TRUE(child->killer().kill());
    ASSERT_TRUE(child->wait());
  }
}

// The text is 5 + 2 + 5 = 12 bytes, which is the output tail the snapshot reports.
TEST(TerminalActorQueriesTest, ScreenQueriesAnswerFromTheEmulator) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  actor.output("hello\r\nworld");

  auto snapshot =
      actor.ask<ScreenSnapshot>([](ReplySender<ScreenSnapshot> reply) { return messages::Snapshot{std::move(reply)}; });
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_NE(snapshot->text.find("hello\nworld"), std::string::npos);
  // The checkpoint ends by placing the cursor, and that sequence counts from 1: row 2, column 6 is
  // the same place as cursor_y 1 and cursor_x 5, which count from 0.
  EXPECT_TRUE(snapshot->checkpoint.ends_with("\x1b[2;6H"));
  EXPECT_EQ(snapshot->cursor_x, 5u);
  EXPECT_EQ(snapshot->cursor_y, 1u);
  EXPECT_EQ(snapshot->terminal.output_tail, 12u);

  // No count asks for the whole screen, here 24 rows including the empty ones. A count of 0 is an
  // error and is not read as "no count".
  auto read_rows = [&](std::optional<std::uint16_t> rows) {
    return actor.ask<ScreenRows>([rows](ReplySender<ScreenRows> reply) {
      return messages::ReadRows{std::move(reply), rows};
    });
  };
  auto rows = read_rows(std::nullopt);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->lines.size(), 24u);
  EXPECT_EQ(rows->lines[0], "hello");
  EXPECT_EQ(rows->lines[1], "world");
  auto none = read_rows(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "row count must be positive");
}

// The two titles are kept apart. "A" hides the child's "C", which is remembered without an event;
// the empty name clears "A" and brings "C" out. Renaming to "C" then stores a user title but
// changes nothing visible, so no event follows.
TEST(TerminalActorRenameTest, RenameTitleWinsOverTheChildsUntilCleared) {
  ActorHarness actor(ActorOptions{.title = "created"});
  ASSERT_TRUE(actor.ready());
  auto attachment = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(attachment);
  // Syncs before it drains, so each call returns the titles announced since the one before and an
  // empty list really means none.
  auto titles_seen = [&] {
    actor.sync();
    std::vector<std::string> titles;
    for (const TerminalEvent& event : drain(attachment->events)) {
      if (const auto* changed = std::get_if<events::TitleChanged>(&event)) titles.push_back(changed->title);
    }
    return titles;
  };

  ASSERT_TRUE(actor.rename("A"));
  EXPECT_EQ(titles_seen(), std::vector<std::string>{"A"});
  actor.output("\x1b]0;C\x07");
  EXPECT_EQ(titles_seen(), std::vector<std::string>{});
  EXPECT_EQ(actor.info().title, "A");
  ASSERT_TRUE(actor.rename(""));
  EXPECT_EQ(titles_seen(), std::vector<std::string>{"C"});
  ASSERT_TRUE(actor.rename("C"));
  EXPECT_EQ(titles_seen(), std::vector<std::string>{});
  EXPECT_EQ(actor.info().user_title, "C");

  // Unlike output, which carries on past a poisoned lock, a rename has a caller waiting and
  // reports the failure to it.
  testing::poison(*actor.shared_info());
  auto refused = actor.rename("D");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal info lock poisoned");
}

// The child's exit and the end of its output arrive from different threads in either order. After
// the first of the two the terminal still counts as running; the second settles it, with the exit
// code or the text of a failed wait.
TEST(TerminalActorLifecycleTest, FinalisesOnceBothEndAndExitStatusAreIn) {
  struct Case {
    bool exited_first;
    std::variant<std::uint32_t, std::string> result;
    TerminalLifecycle lifecycle;
    std::optional<std::uint32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {true, std::uint32_t{3}, lifecycle::Exited{3}, 3},
      {false, std::uint32_t{0}, lifecycle::Exited{0}, 0},
      {true, std::string("wait failed"), lifecycle::Failed{"wait failed"}, std::nullopt},
  };
  for (const Case& c : cases) {
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    auto attachment = actor.subscribe("watch", Role::Observer);
    ASSERT_TRUE(attachment);
    actor.output("bye");
    if (c.exited_first) {
      actor.send(messages::Exited{c.result});
    } else {
      actor.send(messages::Eof{});
    }
    actor.sync();
    EXPECT_EQ(actor.info().lifecycle, TerminalLifecycle{lifecycle::Running{}});
    if (c.exited_first) {
      actor.send(messages::Eof{});
    } else {
      actor.send(messages::Exited{c.result});
    }
    actor.sync();
    EXPECT_EQ(actor.info().lifecycle, c.lifecycle);
    auto events = drain(attachment->events);
    ASSERT_EQ(events.size(), 2u);
    // The 3 is the offset at which the output ended, the length of "bye", so a client can tell
    // that it has everything. After a failed wait there is no exit code to give.
    EXPECT_EQ(events[1], (TerminalEvent{events::Exited{3, c.exit_code}}));
  }
}

// A failure from an error is provisional: the real exit status replaces it once exit and end of
// output are both in. After that the lifecycle is settled, and late read or write errors leave it
// alone.
TEST(TerminalActorLifecycleTest, PtyErrorsMarkFailureOnlyBeforeFinalisation) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  actor.send(messages::WriteError{"write failed"});
  actor.sync();
  EXPECT_EQ(actor.info().lifecycle, TerminalLifecycle{lifecycle::Failed{"write failed"}});

  actor.send(messages::Exited{std::uint32_t{0}});
  actor.send(messages::Eof{});
  actor.sync();
  EXPECT_EQ(actor.info().lifecycle, TerminalLifecycle{lifecycle::Exited{0}});

  actor.send(messages::WriteError{"late"});
  actor.send(messages::ReadError{"later"});
  actor.sync();
  EXPECT_EQ(actor.info().lifecycle, TerminalLifecycle{lifecycle::Exited{0}});
}

TEST(TerminalActorWriterTest, WritesReachTheWriterUntilItStops) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  ASSERT_TRUE(actor.write("hi"));
  EXPECT_EQ(actor.next_write(deadline()), "hi");

  actor.stop_writer();
  auto refused = actor.write("more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal writer stopped");

  // The emulator's answer has nowhere to go: that ends the actor.
  actor.output("\x1b[5n");
  auto outcome = actor.join();
  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().to_string(), "terminal writer stopped");
}

// Fills the writer's queue, which nobody reads.
void fill_writer_queue(ActorHarness& actor) {
  // A write is answered once the writer's queue has taken it, so after the loop the queue is
  // exactly full. A failed ASSERT leaves this helper only, and the calling test goes on.
  for (std::size_t i = 0; i < writer_queue_capacity; ++i) ASSERT_TRUE(actor.write("x"));
}

// Takes the buffers fill_writer_queue put there, as a child that starts
// reading again would.
void take_filler(ActorHarness& actor) {
  for (std::size_t i = 0; i < writer_queue_capacity; ++i) ASSERT_EQ(actor.next_write(deadline()), "x");
}

// The actor must not block on the full queue: both output events and the replay arrive while the
// answers wait. It also has to notice room by itself, without a message to wake it.
TEST(TerminalActorRepliesTest, AnswersThatFindTheWriterQueueFullWaitAndFollowAsRoomComes) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto watcher = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(watcher);
  fill_writer_queue(actor);
  // Two flushes, neither waiting for the child to read.
  actor.output("\x1b[5n");
  // Keeps the two queries in separate batches, which the loop below expects as two events.
  actor.break_batch();
  actor.output("\x1b[6n");
  for (const char* query : {"\x1b[5n", "\x1b[6n"}) {
    auto event = next_event(watcher->events);
    ASSERT_TRUE(event);
    EXPECT_EQ(output_data(*event), query);
  }
  ASSERT_TRUE(actor.replay(0));

  // No message follows: the room alone lets the answers out, in order.
  take_filler(actor);
  // Both flushes waited, so their answers have been joined into one buffer.
  EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n\x1b[1;1R");
  actor.output("\x1b[5n");
  EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n");
}

// Bytes from a client must not overtake an answer the emulator gave earlier, or the child would
// read them in the wrong order. Writes and input take different messages, so both are tried.
TEST(TerminalActorRepliesTest, BytesForTheChildGoAfterTheAnswersThatWait) {
  struct Case {
    const char* name;
    std::function<ActorMessage(ReplySender<void>)> make;
  };
  const std::vector<Case> cases = {
      {"a write",
       [](ReplySender<void> reply) {
         return messages::Write{std::move(reply), "typed", "ctl"};
       }},
      {"input",
       [](ReplySender<void> reply) {
         return messages::Input{std::move(reply), "ctl", "typed", 80, 24};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    fill_writer_queue(actor);
    auto controller = actor.subscribe("ctl", Role::Controller);
    ASSERT_TRUE(controller);
    actor.output("\x1b[5n");
    // Makes sure the answer is already waiting when the request arrives.
    actor.sync();

    auto [reply, answer] = make_channel<Result<void>>(1);
    actor.send(c.make(std::move(reply)));
    EXPECT_FALSE(answer.recv_until(Clock::now() + quiet_period));  // it waits for room, as any write does
    take_filler(actor);
    EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n");
    EXPECT_EQ(actor.next_write(deadline()), "typed");
    auto written = ActorHarness::await(answer);
    EXPECT_TRUE(written) << written.error().to_string();
  }
}

// Waiting answers hold up neither requests nor a resize, and they do not delay a stop: the actor
// ends normally with them unsent.
TEST(TerminalActorRepliesTest, WhileAnswersWaitTheActorServesAndStops) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  fill_writer_queue(actor);
  actor.output("\x1b[5n");
  EXPECT_TRUE(actor.replay(0));
  auto snapshot =
      actor.ask<ScreenSnapshot>([](ReplySender<ScreenSnapshot> reply) { return messages::Snapshot{std::move(reply)}; });
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_TRUE(actor.resize(100, 30));
  EXPECT_EQ(actor.info().cols, 100u);

  actor.stop();
  EXPECT_TRUE(actor.done_by(deadline()));
  auto outcome = actor.join();
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(*outcome.result);
}

TEST(TerminalActorRepliesTest, AnswersForAChildThatReadsNoneStayWithinTheBound) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  fill_writer_queue(actor);
  // A quarter more answers than may wait, in full chunks of queries.
  std::string queries;
  while (queries.size() < 8192) queries += "\x1b[5n";
  // Query and answer are both 4 bytes long, so bytes of queries sent equal bytes of answers
  // produced. The loop therefore asks for at least a quarter more than may wait.
  for (std::size_t asked = 0; asked < writer_backlog_answer_bound + writer_backlog_answer_bound / 4;
       asked += queries.size()) {
    actor.output(queries);
  }
  actor.sync();

  // What waited comes out once the child reads: the oldest answers, as many
  // as the bound holds, and no more.
  take_filler(actor);
  std::size_t answered = 0;
  while (answered < writer_backlog_answer_bound) {
    auto bytes = actor.next_write(deadline());
    ASSERT_TRUE(bytes) << answered << " bytes of answers";
    // An answer is kept or dropped whole: half an escape sequence would garble what the child
    // reads.
    ASSERT_EQ(bytes->size() % 4, 0u);
    for (std::size_t at = 0; at < bytes->size(); at += 4) ASSERT_EQ(bytes->substr(at, 4), "\x1b[0n");
    answered += bytes->size();
  }
  EXPECT_EQ(answered, writer_backlog_answer_bound);
  EXPECT_FALSE(actor.next_write(Clock::now() + quiet_period));
  // With the backlog gone there is room again, so dropping answers was not a lasting state.
  actor.output("\x1b[5n");
  EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n");
}

// Sends the request `make(reply)` builds without waiting for its answer;
// the answer comes on the end returned.
template <class Make>
Receiver<Result<void>> send_request(ActorHarness& actor, Make make) {
  auto [reply, answer] = make_channel<Result<void>>(1);
  // Bounded by the deadline, so a command queue that is no longer served fails the test instead of
  // hanging it.
  EXPECT_TRUE(actor.commands().send_until(make(std::move(reply)), deadline()));
  return std::move(answer);
}

Receiver<Result<void>> send_write(ActorHarness& actor, std::string data, std::optional<std::string> id = std::nullopt) {
  // Capturing by reference and moving out of the arguments is sound because send_request calls the
  // lambda once, before it returns.
  return send_request(actor, [&](ReplySender<void> reply) {
    return messages::Write{std::move(reply), std::move(data), std::move(id)};
  });
}

Receiver<Result<void>> send_input(ActorHarness& actor, const std::string& id, std::string data) {
  return send_request(actor, [&](ReplySender<void> reply) {
    return messages::Input{std::move(reply), id, std::move(data), 80, 24};
  });
}

std::string answer_text(const Receiver<Result<void>>& answer) {
  Result<void> got = ActorHarness::await(answer);
  return got ? "ok" : got.error().to_string();
}

// Takes the answer off the channel if it is there, so it suits checks that expect none; a later
// answer_text would wait for one already gone.
bool answered_now(const Receiver<Result<void>>& answer) { return answer.try_recv().has_value(); }

// Answers and requests share one waiting line. It holds five buffers in the end: the joined
// answers, "one", the joined answers again, "two" and "three".
TEST(TerminalActorBacklogTest, WritesThatFindTheQueueFullWaitInOrderWithTheAnswersWhileTheActorServes) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  fill_writer_queue(actor);
  auto controller = actor.subscribe("ctl", Role::Controller);
  ASSERT_TRUE(controller);
  // Answers of two flushes, a write, again two flushes, a write and input.
  auto ask_two_queries = [&] {
    actor.output("\x1b[5n");
    actor.break_batch();
    actor.output("\x1b[6n");
    actor.break_batch();
  };
  ask_two_queries();
  Receiver<Result<void>> one = send_write(actor, "one", "ctl");
  ask_two_queries();
  Receiver<Result<void>> two = send_write(actor, "two", "ctl");
  Receiver<Result<void>> three = send_input(actor, "ctl", "three");

  // The actor serves on while they wait, and none is answered.
  auto replayed = actor.replay(0);
  ASSERT_TRUE(replayed) << replayed.error().to_string();
  // The history holds the queries the child printed; the answers go to the child's input and are
  // not part of it.
  EXPECT_EQ(replayed->data, "\x1b[5n\x1b[6n\x1b[5n\x1b[6n");
  EXPECT_FALSE(answered_now(one) || answered_now(two) || answered_now(three));

  // A write is answered when it is handed to the writer, not before: room
  // for two takes the first answers and "one".
  for (int i = 0; i < 2; ++i) ASSERT_EQ(actor.next_write(deadline()), "x");
  EXPECT_EQ(answer_text(one), "ok");
  // Gives the actor a chance to hand over more than it should. The queue is full again, so the
  // other two have to stay unanswered.
  actor.sync();
  EXPECT_FALSE(answered_now(two) || answered_now(three));

  // The answers of flushes with no write between them share a buffer;
  // none joins across a write.
  for (std::size_t i = 2; i < writer_queue_capacity; ++i) ASSERT_EQ(actor.next_write(deadline()), "x");
  for (const char* bytes : {"\x1b[0n\x1b[1;1R", "one", "\x1b[0n\x1b[1;1R", "two", "three"}) {
    EXPECT_EQ(actor.next_write(deadline()), bytes);
  }
  EXPECT_EQ(answer_text(two), "ok");
  EXPECT_EQ(answer_text(three), "ok");

  // With nothing waiting, a write is queued and answered at once.
  ASSERT_TRUE(actor.write("four", "ctl"));
  EXPECT_EQ(actor.next_write(deadline()), "four");
}

// Either limit alone is enough to refuse: one row uses up the number of writes with single bytes,
// the other the number of bytes with writes of 1048576 each.
TEST(TerminalActorBacklogTest, PastTheBoundOfWaitingWritesAWriteIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::size_t writes;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"as many writes as may wait", writer_backlog_writes_bound, 1},
      {"as many bytes as may wait", writer_backlog_write_bytes_bound / 1048576, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    fill_writer_queue(actor);
    actor.output("\x1b[5n");  // answers count apart from writes
    std::vector<Receiver<Result<void>>> waiting;
    // The letters go round the alphabet, so neighbouring writes differ and a swapped or lost one
    // shows up below.
    for (std::size_t i = 0; i < c.writes; ++i) waiting.push_back(send_write(actor, std::string(c.bytes, 'a' + i % 26)));

    auto refused = actor.write("z");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "terminal input is full: the program is not reading its input");
    for (const auto& answer : waiting) ASSERT_FALSE(answered_now(answer));

    // Those that wait still go, in order, as room comes, and the refused
    // one is not among them.
    take_filler(actor);
    EXPECT_EQ(actor.next_write(deadline()), "\x1b[0n");
    for (std::size_t i = 0; i < c.writes; ++i) {
      ASSERT_EQ(actor.next_write(deadline()), std::string(c.bytes, 'a' + i % 26)) << i;
      ASSERT_EQ(answer_text(waiting[i]), "ok") << i;
    }
    ASSERT_TRUE(actor.write("after"));
    EXPECT_EQ(actor.next_write(deadline()), "after");
  }
}

// A client must not be left waiting for an answer, however the wait ends. The text tells the cases
// apart: stop and closed command queue both mean the terminal is stopping, a lost writer has its
// own message.
TEST(TerminalActorBacklogTest, WaitingWritesAreAnsweredWhenTheActorOrTheWriterEnds) {
  struct Case {
    const char* name;
    std::function<void(ActorHarness&)> end;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the stop signal", [](ActorHarness& actor) { actor.stop(); }, "terminal is stopping"},
      {"the command queue closing", [](ActorHarness& actor) { actor.close_commands(); }, "terminal is stopping"},
      {"the writer stopping", [](ActorHarness& actor) { actor.stop_writer(); }, "terminal writer stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    fill_writer_queue(actor);
    auto controller = actor.subscribe("ctl", Role::Controller);
    ASSERT_TRUE(controller);
    actor.output("\x1b[5n");
    Receiver<Result<void>> written = send_write(actor, "one", "ctl");
    Receiver<Result<void>> typed = send_input(actor, "ctl", "two");
    // The replay is queued behind both requests, so its answer shows that the actor has taken
    // them. Ending the actor earlier could catch them still unread in the command queue.
    EXPECT_TRUE(actor.replay(0));
    EXPECT_FALSE(answered_now(written) || answered_now(typed));

    c.end(actor);
    EXPECT_EQ(answer_text(written), c.answer);
    EXPECT_EQ(answer_text(typed), c.answer);
  }
}

// The silence for the quiet period shows that the write is really held back, and the stop then
// answers it with an error. For the actor itself this is a normal end, so its result is a success.
TEST(TerminalActorStopTest, StopEndsAWriteWaitingForRoom) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  fill_writer_queue(actor);
  auto [reply, answer] = make_channel<Result<void>>(1);
  actor.send(messages::Write{std::move(reply), "blocked", std::nullopt});
  EXPECT_FALSE(answer.recv_until(Clock::now() + quiet_period));
  actor.stop();
  auto refused = ActorHarness::await(answer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal is stopping");
  auto outcome = actor.join();
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(*outcome.result);
}

// A stop signal and a closed command queue are both orderly ends. The subscriber's and the
// writer's queues have to close with the actor, since their readers would otherwise wait for more.
TEST(TerminalActorStopTest, ExitReleasesEveryQueue) {
  for (bool by_stop : {true, false}) {
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    auto attachment = actor.subscribe("watch", Role::Observer);
    ASSERT_TRUE(attachment);
    if (by_stop) {
      actor.stop();
    } else {
      actor.close_commands();
    }
    EXPECT_TRUE(actor.done_by(deadline()));
    auto outcome = actor.join();
    ASSERT_TRUE(outcome.result);
    EXPECT_TRUE(*outcome.result);
    EXPECT_TRUE(testing::closed_by(attachment->events, deadline()));
    EXPECT_FALSE(actor.next_write(deadline()));  // the writer's queue closed
  }
}

// The fault is thrown while the emulator's answer is written back. The exception ends the thread,
// yet the done signal and the queues are released as on a normal exit.
TEST(TerminalActorFailureTest, CallbackFailureEndsTheThreadAbnormallyAfterReleasingAll) {
  ActorHarness actor(
      ActorOptions{.write_fault = [](std::string_view) { throw std::runtime_error("write-back broke"); }});
  ASSERT_TRUE(actor.ready());
  auto attachment = actor.subscribe("watch", Role::Observer);
  ASSERT_TRUE(attachment);
  actor.output("\x1b[5n");
  EXPECT_TRUE(actor.done_by(deadline()));
  auto outcome = actor.join();
  EXPECT_EQ(outcome.end, ThreadEnd::Abnormal);
  // No result at all, unlike a failed start, which returns one that holds an error.
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(testing::closed_by(attachment->events, deadline()));
  EXPECT_FALSE(actor.next_write(deadline()));
  // A request made after the end gets an error and does not wait for an answer that cannot come.
  auto after = actor.replay(0);
  ASSERT_FALSE(after);
}

TEST(TerminalActorThreadTest, AFailedStartIsPrintedAndFailsTheSpawn) {
  ::testing::internal::CaptureStderr();
  // Zero columns pass the pseudo-terminal but not the actor's start.
  Result<std::shared_ptr<TerminalHandle>> handle = spawn_terminal(77, 0, shell_command("exec sleep 1000", 0), 65536);
  // Ends the capture before the first assertion, because a failing ASSERT returns at once and
  // would leave stderr captured.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().to_string(), "terminal actor stopped during initialization");
  // The precise reason goes to stderr with the terminal's id, while the caller of the spawn sees
  // just that the actor stopped.
  EXPECT_EQ(printed, "terminal 77 actor failed: terminal dimensions must be positive\n");
}

TEST(TerminalActorThreadTest, ReleasesActorDoneWhenTheActorReturns) {
  auto actor_done = make_signal();
  ActorStart start;  // no size: the actor ends at its first step
  ::testing::internal::CaptureStderr();
  // Called directly on the test's thread, so when it returns the actor has ended and the signal
  // can be checked without waiting. The sending end is moved in, which leaves its release to the
  // function.
  run_actor_thread(std::move(start), 5, std::move(actor_done.first));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "terminal 5 actor failed: terminal dimensions must be positive\n");
  EXPECT_TRUE(fired(actor_done.second));
}

}  // namespace
}  // namespace brindlex
