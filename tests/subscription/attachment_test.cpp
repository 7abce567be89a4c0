#include "subscription/attachment.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/actor_harness.h"

namespace brindlex {
namespace {

using testing::ActorHarness;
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
    Attachment attachment(std::move(grant.attachment), detach_sender(commands), "a", Role::Observer, TerminalInfo{});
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
  Attachment control(std::move(*granted_control), detach_sender(actor.commands()), "c", Role::Controller,
                     actor.info());
  control.release();
  EXPECT_EQ(next_event(observer->events), (TerminalEvent{events::ControllerChanged{"o", 2}}));
  EXPECT_TRUE(actor.write("now mine", "o"));
}

}  // namespace
}  // namespace brindlex
