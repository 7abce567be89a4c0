#include "subscription/attachment.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "terminal/actor_harness.h"
#include "terminal/terminal_harness.h"

namespace brindlex {
namespace {

using testing::ActorHarness;
using testing::closed_by;
using testing::deadline;
using testing::next_event;

struct Granted {
  AttachmentGrant attachment;
  SignalReceiver detach;  // what the actor would watch
};

Granted granted() {
  auto [events_sender, events] = make_channel<TerminalEvent>(subscriber_queue_capacity);
  auto [detach_sender, detach] = make_signal();
  return {AttachmentGrant{std::move(events), std::move(detach_sender), 0, {}}, std::move(detach)};
}

bool fired_by(const SignalReceiver& signal, Clock::time_point until) {
  Select select;
  select.add_recv(signal);
  return select.wait_until(until).has_value();
}

std::string detached_id(const ActorMessage& message) {
  const auto* detach = std::get_if<messages::Detach>(&message);
  return detach ? detach->attachment_id : "<not detach>";
}

TEST(AttachmentTest, ReleaseFiresTheSignalBeforeWaitingToSendDetach) {
  auto [commands, queue] = make_channel<ActorMessage>(1);
  ASSERT_TRUE(commands.try_send(messages::Eof{}));  // full
  Granted grant = granted();
  std::thread holder([&, commands = commands] {
    Attachment attachment(std::move(grant.attachment), detach_sender(commands, testing::patience), "a", Role::Observer,
                          TerminalInfo{});
  });
  // Detached while its Detach still waits for room.
  EXPECT_TRUE(fired_by(grant.detach, deadline()));
  ASSERT_TRUE(queue.recv());
  auto detach = queue.recv_until(deadline());
  ASSERT_TRUE(detach);
  EXPECT_EQ(detached_id(*detach), "a");
  holder.join();
}

TEST(AttachmentTest, ReleaseIgnoresAnActorThatHasGone) {
  auto [commands, queue] = make_channel<ActorMessage>(1);
  queue.reset();
  Granted grant = granted();
  { Attachment attachment(std::move(grant.attachment), detach_sender(commands), "a", Role::Observer, TerminalInfo{}); }
  EXPECT_TRUE(fired(grant.detach));
}

TEST(AttachmentTest, MovesLeaveOneHolderThatDetachesOnce) {
  auto [commands, queue] = make_channel<ActorMessage>(8);
  Granted first = granted();
  Granted second = granted();
  {
    Attachment a(std::move(first.attachment), detach_sender(commands), "a", Role::Controller, TerminalInfo{});
    Attachment moved(std::move(a));
    Attachment b(std::move(second.attachment), detach_sender(commands), "b", Role::Observer, TerminalInfo{});
    EXPECT_FALSE(fired(first.detach));
    // Taking over a holds drops what b held.
    b = std::move(moved);
    EXPECT_TRUE(fired(second.detach));
    EXPECT_FALSE(fired(first.detach));
    EXPECT_EQ(b.attachment_id(), "a");
    EXPECT_EQ(b.role(), Role::Controller);
  }
  EXPECT_TRUE(fired(first.detach));
  std::vector<std::string> detached;
  while (auto message = queue.try_recv()) detached.push_back(detached_id(*message));
  EXPECT_EQ(detached, (std::vector<std::string>{"b", "a"}));
}

TEST(AttachmentTest, ReleasingTheControllersAttachmentHandsControlOn) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto granted_control = actor.subscribe("c", Role::Controller);
  ASSERT_TRUE(granted_control);
  auto observer = actor.subscribe("o", Role::Observer);
  ASSERT_TRUE(observer);
  Attachment control(std::move(*granted_control), detach_sender(actor.commands()), "c", Role::Controller, actor.info());
  control.release();
  EXPECT_EQ(next_event(observer->events), (TerminalEvent{events::ControllerChanged{"o", 2}}));
  EXPECT_TRUE(actor.write("now mine", "o"));
}

bool window_is(int terminal, std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  return ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col == cols && size.ws_row == rows;
}

TEST(AttachmentTest, ReleaseGivesUpOnAHeldActorAndTheNextDeliveryRemovesTheSubscriber) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  auto controller = actor.subscribe("c", Role::Controller);
  auto observer = actor.subscribe("o", Role::Observer);
  ASSERT_TRUE(controller && observer);
  // The test plays a writer that takes nothing: once 128 buffers wait, the
  // input below holds the actor in its send to the writer. Its new size
  // shows on the terminal first, so the actor has taken it by then.
  for (std::size_t i = 0; i < writer_queue_capacity; ++i) ASSERT_TRUE(actor.write("x", "c"));
  auto held = make_channel<Result<void>>(1);
  actor.send(messages::Input{std::move(held.first), "c", "held", 100, 30});
  ASSERT_TRUE(testing::eventually([&] { return window_is(actor.slave_fd(), 100, 30); }));
  Sender<ActorMessage> commands = actor.commands();
  while (commands.try_send(messages::Output{"after"})) {
  }

  Receiver<TerminalEvent> controller_events = controller->events;
  Attachment attachment(std::move(*controller), detach_sender(commands), "c", Role::Controller, actor.info());
  auto released = make_signal();
  std::thread releasing([&, done = std::move(released.first)]() mutable {
    attachment.release();
    done.reset();
  });
  const bool returned = fired_by(released.second, deadline());
  EXPECT_TRUE(returned) << "the release waited for the held actor";
  // Letting the writer take its buffers, the held input's last, frees the
  // actor (and a release that still waits).
  for (std::size_t i = 0; i <= writer_queue_capacity; ++i) ASSERT_TRUE(actor.next_write(deadline()));
  releasing.join();

  // The queued output is the next delivery: it finds the controller
  // detached, removes it and hands control to the observer.
  std::optional<TerminalEvent> event;
  do event = next_event(observer->events);
  while (event && !std::holds_alternative<events::ControllerChanged>(*event));
  EXPECT_EQ(event, (TerminalEvent{events::ControllerChanged{"o", 2}}));
  EXPECT_TRUE(closed_by(controller_events, deadline()));
}

}  // namespace
}  // namespace brindlex
