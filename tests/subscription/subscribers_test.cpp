#include "subscription/subscribers.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ghostty/test_emulator.h"
#include "terminal/actor_harness.h"

namespace brindlex {
namespace {

using testing::ActorHarness;
using testing::closed_by;
using testing::deadline;
using testing::drain;
using testing::next_event;
using testing::quiet_period;

TerminalEvent controller_changed(std::optional<std::string> id, std::uint64_t generation) {
  return events::ControllerChanged{std::move(id), generation};
}

// What the connection thread does when a subscription ends.
void detach(ActorHarness& actor, AttachmentGrant& attachment, const std::string& id) {
  // The signal goes first because an actor held by a full controller queue answers no messages, as
  // FullControllerTest shows with its Replay, so a Detach message alone would wait behind the very
  // queue it should free.
  attachment.detach_signal.reset();
  actor.send(messages::Detach{id});
}

// Each test gets a fixture and so an actor of its own, which is why generations and output offsets
// can be written as plain numbers counted from 0.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(actor.ready()); }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
  // test goes on with an empty grant.
  AttachmentGrant subscribed(const std::string& id, Role role, bool takeover = false) {
    auto attachment = actor.subscribe(id, role, takeover);
    EXPECT_TRUE(attachment) << (attachment ? "" : attachment.error().to_string());
    return attachment ? std::move(*attachment) : AttachmentGrant{};
  }

  // Folds success and failure into one text, so that a single comparison covers both. The deadline
  // for next_write has already come, so a refused write, which leaves nothing to collect, costs no
  // waiting.
  std::string write_error(std::optional<std::string> id) {
    auto written = actor.write("x", std::move(id));
    (void)actor.next_write(Clock::now());
    return written ? "ok" : written.error().to_string();
  }

  // Asks for the size the actor already has. A granted resize still queues a Resized event for the
  // subscribers, so a test that counts events must allow for it.
  std::string resize_error(std::optional<std::string> id) {
    auto resized = actor.resize(80, 24, std::move(id));
    return resized ? "ok" : resized.error().to_string();
  }

  ActorHarness actor;
};

TEST_F(SubscriptionTest, WritesAndResizesNeedTheController) {
  struct Case {
    bool controlled;
    std::optional<std::string> id;
    std::string result;
  };
  // The rows without a controller must come first: control is taken once, at the first controlled
  // row, and kept from then on. Neither "a" in the second row nor "b" is subscribed when it is
  // tried, and both get the same error as any other id that is not in control.
  const std::vector<Case> cases = {
      {false, std::nullopt, "ok"},
      {false, "a", "attachment a is not the terminal controller"},
      {true, std::nullopt, "terminal input requires the active controller attachment"},
      {true, "b", "attachment b is not the terminal controller"},
      {true, "a", "ok"},
  };
  // Declared outside the loop so that the grant outlives the row that obtained it and "a" is still
  // attached for the rest.
  AttachmentGrant a;
  bool a_controls = false;
  for (const Case& c : cases) {
    if (c.controlled && !a_controls) {
      a = subscribed("a", Role::Controller);
      a_controls = true;
    }
    EXPECT_EQ(write_error(c.id), c.result) << c.controlled << " " << c.id.value_or("-");
    EXPECT_EQ(resize_error(c.id), c.result) << c.controlled << " " << c.id.value_or("-");
  }
}

TEST_F(SubscriptionTest, TakeoverRaisesTheGenerationAndDetachHandsControlBack) {
  AttachmentGrant a = subscribed("a", Role::Controller);
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(next_event(a.events), controller_changed("a", 1));

  // Without the takeover flag the request is refused and uses up no generation: the takeover below
  // gets 2, not 3.
  auto refused = actor.subscribe("b", Role::Controller);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal already has controller a");

  AttachmentGrant b = subscribed("b", Role::Controller, true);
  EXPECT_EQ(b.generation, 2u);
  EXPECT_EQ(next_event(a.events), controller_changed("b", 2));
  EXPECT_EQ(next_event(b.events), controller_changed("b", 2));
  EXPECT_EQ(write_error("a"), "attachment a is not the terminal controller");
  EXPECT_EQ(write_error("b"), "ok");

  detach(actor, b, "b");
  // "a" stayed subscribed after losing control, so it is the former controller that gets it back,
  // under a new generation: 1 for a, 2 for b, 3 for a again.
  EXPECT_EQ(next_event(a.events), controller_changed("a", 3));
  EXPECT_EQ(write_error("a"), "ok");
}

TEST_F(SubscriptionTest, ObserverTakesOverWhenNoFormerControllerRemains) {
  AttachmentGrant first = subscribed("o1", Role::Observer);
  AttachmentGrant second = subscribed("o2", Role::Observer);
  AttachmentGrant controller = subscribed("c", Role::Controller);
  detach(actor, controller, "c");
  actor.sync();

  auto seen = drain(first.events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], controller_changed("c", 1));
  const auto& elected = std::get<events::ControllerChanged>(seen[1]);
  ASSERT_TRUE(elected.attachment_id);
  // Either observer may be chosen, so the test takes the id from the event and then checks that
  // this id can write.
  EXPECT_TRUE(*elected.attachment_id == "o1" || *elected.attachment_id == "o2");
  EXPECT_EQ(elected.generation, 2u);
  // Comparing whole sequences shows that both observers were told of the same choice in the same
  // order.
  EXPECT_EQ(drain(second.events), seen);
  EXPECT_EQ(write_error(*elected.attachment_id), "ok");
}

TEST_F(SubscriptionTest, LastControllerLeavingFreesTheTerminal) {
  AttachmentGrant a = subscribed("a", Role::Controller);
  EXPECT_EQ(write_error(std::nullopt), "terminal input requires the active controller attachment");
  detach(actor, a, "a");
  EXPECT_EQ(write_error(std::nullopt), "ok");
  AttachmentGrant later = subscribed("later", Role::Observer);
  // Control went from "a" to nobody, and that alone raised the generation from 1 to 2. An observer
  // neither takes control by subscribing nor raises the number.
  EXPECT_EQ(later.generation, 2u);
}

TEST_F(SubscriptionTest, ResubscribingUnderTheSameIdReplacesTheEarlierStream) {
  AttachmentGrant earlier = subscribed("a", Role::Controller);
  // No takeover flag is needed, since the id asking already holds control, and the generation
  // stays at 1 because the controller has not changed.
  AttachmentGrant again = subscribed("a", Role::Controller);
  EXPECT_EQ(again.generation, 1u);
  EXPECT_EQ(next_event(again.events), controller_changed("a", 1));
  EXPECT_TRUE(closed_by(earlier.events, deadline()));

  // The earlier subscription's late Detach must not remove its successor.
  detach(actor, earlier, "a");
  // Detach names only the id, which both subscriptions share. Had it removed the successor, this
  // output would not reach its stream.
  actor.output("still here");
  auto event = next_event(again.events);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<events::Output>(*event));
  EXPECT_EQ(write_error("a"), "ok");
}

TEST_F(SubscriptionTest, FailedTakeoverStillMovesControl) {
  AttachmentGrant a = subscribed("a", Role::Controller);
  // Offset 100 lies beyond the empty output, so the subscription fails, yet the takeover has
  // effect: "b" may write without holding a grant, and "a" may not.
  auto refused = actor.subscribe("b", Role::Controller, true, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "requested offset 100 is beyond tail 0");
  EXPECT_EQ(write_error(std::nullopt), "terminal input requires the active controller attachment");
  EXPECT_EQ(write_error("a"), "attachment a is not the terminal controller");
  EXPECT_EQ(write_error("b"), "ok");
  actor.sync();
  // The stream of "a" holds only its own first event, so the move to "b" was not announced to it.
  EXPECT_EQ(drain(a.events), std::vector<TerminalEvent>{controller_changed("a", 1)});
}

TEST_F(SubscriptionTest, ObserverEntryUnderTheControllersIdKeepsItsRights) {
  AttachmentGrant a = subscribed("a", Role::Controller);
  // The rights go with the id and not with the role of the newest entry: "a" stays the controller
  // at generation 1 though it now subscribes as an observer.
  AttachmentGrant watching = subscribed("a", Role::Observer);
  EXPECT_EQ(watching.generation, 1u);
  EXPECT_EQ(write_error("a"), "ok");
  EXPECT_EQ(write_error(std::nullopt), "terminal input requires the active controller attachment");
}

TEST_F(SubscriptionTest, InputMovesControlBeforeItsDataIsWritten) {
  AttachmentGrant a = subscribed("a", Role::Controller);
  AttachmentGrant o = subscribed("o", Role::Observer);
  // An unknown id is refused before it can take control, as the next change still carries
  // generation 2.
  auto unknown = actor.input("zz", "data", 80, 24);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "attachment zz is not subscribed");

  ASSERT_TRUE(actor.input("o", "typed", 80, 24));
  EXPECT_EQ(actor.next_write(deadline()), "typed");
  // Same size: no Resized event, only the change of control.
  EXPECT_EQ(drain(o.events), std::vector<TerminalEvent>{controller_changed("o", 2)});
  EXPECT_EQ(write_error("o"), "ok");
  EXPECT_EQ(write_error("a"), "attachment a is not the terminal controller");

  // A control request from the current controller changes nothing.
  ASSERT_TRUE(actor.input("o", std::nullopt, 80, 24));
  actor.sync();
  EXPECT_TRUE(drain(o.events).empty());

  // The former controller gets control back when the newer one leaves.
  detach(actor, o, "o");
  actor.sync();
  auto seen = drain(a.events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), controller_changed("a", 3));
}

// Asks the kernel for the size, so it shows what a program on the terminal would see. A failed
// ioctl leaves the zeros, which match no expected size.
std::pair<std::uint16_t, std::uint16_t> window_of(int fd) {
  winsize size{};
  ioctl(fd, TIOCGWINSZ, &size);
  return {size.ws_col, size.ws_row};
}

// The next event, when it is a resize.
std::optional<events::Resized> next_resized(const Receiver<TerminalEvent>& events) {
  auto event = next_event(events);
  if (!event) return std::nullopt;
  const auto* resized = std::get_if<events::Resized>(&*event);
  if (!resized) return std::nullopt;
  return *resized;
}

TEST_F(SubscriptionTest, ResizesAnnounceTheNewSizeWithACheckpoint) {
  AttachmentGrant o = subscribed("o", Role::Observer);
  actor.output("hi");
  ASSERT_TRUE(next_event(o.events));

  ASSERT_TRUE(actor.resize(100, 30));
  auto resized = next_resized(o.events);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->cols, 100u);
  EXPECT_EQ(resized->rows, 30u);
  EXPECT_EQ(resized->generation, 0u);
  ASSERT_TRUE(resized->checkpoint) << resized->checkpoint.error().to_string();
  EXPECT_NE(resized->checkpoint->find("hi"), std::string::npos);
  EXPECT_TRUE(resized->checkpoint->ends_with("\x1b[1;3H"));
  EXPECT_EQ(actor.info().cols, 100u);
  EXPECT_EQ(actor.info().rows, 30u);
  EXPECT_EQ(window_of(actor.slave_fd()), std::make_pair(std::uint16_t{100}, std::uint16_t{30}));

  // Resize always announces, even at the same size.
  ASSERT_TRUE(actor.resize(100, 30));
  EXPECT_TRUE(next_resized(o.events));

  // Input with another size resizes after taking control.
  ASSERT_TRUE(actor.input("o", std::nullopt, 90, 20));
  EXPECT_EQ(next_event(o.events), controller_changed("o", 1));
  resized = next_resized(o.events);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->cols, 90u);
  EXPECT_EQ(resized->generation, 1u);

  auto zero = actor.resize(0, 20, "o");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "terminal dimensions must be positive");
  EXPECT_EQ(actor.info().cols, 90u);
  EXPECT_EQ(window_of(actor.slave_fd()), std::make_pair(std::uint16_t{90}, std::uint16_t{20}));
}

TEST_F(SubscriptionTest, AResizeCheckpointReplaysTheCursorUnderOriginMode) {
  AttachmentGrant o = subscribed("o", Role::Observer);
  actor.output("\x1b[5;20r\x1b[?6hABC");
  ASSERT_TRUE(next_event(o.events));

  ASSERT_TRUE(actor.resize(80, 24));
  auto resized = next_resized(o.events);
  ASSERT_TRUE(resized && resized->checkpoint);
  Emulator viewer = testing::make_emulator(80, 24);
  viewer.feed(*resized->checkpoint);
  EXPECT_EQ(viewer.cursor_x().value(), 3u);
  EXPECT_EQ(viewer.cursor_y().value(), 4u);
}

TEST_F(SubscriptionTest, SlowObserverLosesItsSubscriptionAtEvent1025) {
  AttachmentGrant slow = subscribed("slow", Role::Observer);
  for (std::size_t i = 0; i < subscriber_queue_capacity; ++i) {
    actor.output("x");
    // Keeps neighbouring outputs from being joined into one event, so that each fills a slot of
    // its own.
    actor.break_batch();
  }
  actor.sync();
  EXPECT_FALSE(slow.events.is_disconnected());
  actor.output("y");
  actor.sync();
  std::size_t kept = 0;
  while (slow.events.try_recv()) ++kept;
  // Losing the subscription does not discard what was queued: the 1024 events can still be read,
  // and only then does the stream report its end.
  EXPECT_EQ(kept, subscriber_queue_capacity);
  EXPECT_TRUE(closed_by(slow.events, deadline()));
}

// A controller whose queue is full holds the actor back until it reads, it
// detaches or the terminal stops.
TEST(FullControllerTest, HoldsTheActorUntilItReadsDetachesOrStops) {
  enum class Release { Read, Detach, Stop };
  for (Release release : {Release::Read, Release::Detach, Release::Stop}) {
    ActorHarness actor;
    ASSERT_TRUE(actor.ready());
    auto controller = actor.subscribe("c", Role::Controller);
    ASSERT_TRUE(controller);
    // ControllerChanged took the first slot; 1023 outputs fill the rest,
    // the next one waits.
    for (std::size_t i = 0; i < subscriber_queue_capacity; ++i) {
      actor.output("x");
      actor.break_batch();
    }
    // The Replay request serves as a probe: while the actor is held it cannot answer, so silence
    // for the quiet period shows the hold.
    auto [reply, answer] = make_channel<Result<ReplayChunk>>(1);
    actor.send(messages::Replay{std::move(reply), 0});
    EXPECT_FALSE(answer.recv_until(Clock::now() + quiet_period));

    if (release == Release::Read) {
      // Reading one event frees one slot, the waiting output moves in, and the actor reaches the
      // Replay. By then 1024 outputs of one byte each have been handled, hence the end offset.
      ASSERT_TRUE(controller->events.try_recv());
      auto chunk = ActorHarness::await(answer);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->end_offset, subscriber_queue_capacity);
    } else if (release == Release::Detach) {
      detach(actor, *controller, "c");
      ASSERT_TRUE(ActorHarness::await(answer));
      EXPECT_TRUE(actor.write("free again"));
    } else {
      actor.stop();
      auto outcome = actor.join();
      ASSERT_TRUE(outcome.result);
      EXPECT_TRUE(*outcome.result);
      // The stopped actor dropped the request unanswered, which shows as Disconnected and not as
      // an empty channel.
      EXPECT_EQ(answer.try_recv().error(), RecvError::Disconnected);
    }
  }
}

TEST_F(SubscriptionTest, LateSubscriberGetsReplayThenControlThenTheStoredExit) {
  actor.output("abc");
  actor.send(messages::Exited{std::uint32_t{4}});
  actor.send(messages::Eof{});

  AttachmentGrant late = actor.subscribe("late", Role::Controller, false, 1).value();
  // Starting at offset 1 skips the "a" of "abc" and leaves "bc", which ends at 3.
  EXPECT_EQ(late.replay, (ReplayChunk{"bc", 1, 1, 3, false}));
  EXPECT_EQ(next_event(late.events), controller_changed("late", 1));
  // The exit is kept with the output's end, 3, and the code, 4, and each later subscriber gets it
  // once.
  EXPECT_EQ(next_event(late.events), (TerminalEvent{events::Exited{3, 4}}));

  AttachmentGrant watcher = subscribed("watcher", Role::Observer);
  EXPECT_EQ(next_event(watcher.events), (TerminalEvent{events::Exited{3, 4}}));
  actor.sync();
  EXPECT_TRUE(drain(late.events).empty());
}

// Output keeps flowing while a subscription is made: its replay and its
// live events together hold every byte exactly once.
TEST(SubscriptionSeamTest, ReplayAndLiveStreamMeetWithoutGapOrRepeat) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  std::string everything;
  for (int i = 0; i < 3000; ++i) everything += std::to_string(i) + (i % 7 == 0 ? "\r\n" : " ");

  std::thread reader([&] {
    for (std::size_t at = 0; at < everything.size(); at += 13) actor.output(everything.substr(at, 13));
  });
  while (actor.info().output_tail < everything.size() / 3) std::this_thread::yield();
  auto attachment = actor.subscribe("watch", Role::Observer);
  // Joined before the assertion, because returning from the test with a joinable std::thread would
  // end the whole process.
  reader.join();
  ASSERT_TRUE(attachment);

  std::string seen = attachment->replay.data;
  std::uint64_t offset = attachment->replay.end_offset;
  EXPECT_EQ(attachment->replay.available_offset, 0u);
  while (offset < everything.size()) {
    auto event = next_event(attachment->events);
    ASSERT_TRUE(event);
    const auto& output = std::get<events::Output>(*event);
    // Each event must start just where the last one ended: a higher offset means a gap, a lower
    // one a repeat.
    ASSERT_EQ(output.start_offset, offset);
    seen += output.data;
    offset = output.end_offset;
  }
  EXPECT_TRUE(seen == everything);
}

}  // namespace
}  // namespace brindlex
