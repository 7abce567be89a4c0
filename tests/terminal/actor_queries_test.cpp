/*
 * Drives a live terminal actor through its query messages and checks both the replies and what the
 * actor leaves in its shared info and a subscriber's event queue. Each request blocks until its
 * answer arrives, so the checks after it see the state that request left. One test follows a real
 * child process appearing on and leaving the terminal; the other feeds fixed text and reads the
 * screen back.
 */
#include "terminal/actor_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/actor_harness.h"

namespace brindlex {
namespace {

using testing::ActorHarness;
using testing::deadline;
using testing::drain;

Result<void> refresh(ActorHarness& actor) {
  return actor.ask<void>([](ReplySender<void> reply) { return messages::Refresh{std::move(reply)}; });
}

// Empties the queue without waiting and discards other kinds of event, so call it only once a
// refresh has been answered; a second call sees only newer changes.
std::vector<std::optional<std::string>> foreground_changes(const Receiver<TerminalEvent>& events) {
  std::vector<std::optional<std::string>> changes;
  for (const TerminalEvent& event : drain(events)) {
    if (const auto* changed = std::get_if<events::ForegroundProcessChanged>(&event)) {
      changes.push_back(changed->process);
    }
  }
  return changes;
}

TEST(ActorQueriesTest, RefreshStoresTheForegroundProcessAndAnnouncesChangesOnly) {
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
  while (actor.info().foreground_process != "sleep" && Clock::now() < deadline()) {
    ASSERT_TRUE(refresh(actor));
    // Draining on each pass keeps earlier names, so only the last change is certain to be "sleep".
    for (auto& change : foreground_changes(watcher->events)) changes.push_back(std::move(change));
  }
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), "sleep");
  ASSERT_TRUE(refresh(actor));
  EXPECT_TRUE(foreground_changes(watcher->events).empty());

  // The child is killed and reaped before the refresh, which must then announce exactly one
  // change, to no process.
  ASSERT_TRUE(child->killer().kill());
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(refresh(actor));
  EXPECT_EQ(foreground_changes(watcher->events), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(actor.info().foreground_process, std::nullopt);
}

TEST(ActorQueriesTest, ScreenQueriesAnswerFromTheEmulator) {
  ActorHarness actor;
  ASSERT_TRUE(actor.ready());
  actor.output("hello\r\nworld");

  auto snapshot =
      actor.ask<ScreenSnapshot>([](ReplySender<ScreenSnapshot> reply) { return messages::Snapshot{std::move(reply)}; });
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_NE(snapshot->text.find("hello\nworld"), std::string::npos);
  // The escape sequence counts from 1, so row 2, column 6 is the same place as cursor_y 1,
  // cursor_x 5 below.
  EXPECT_TRUE(snapshot->checkpoint.ends_with("\x1b[2;6H"));
  EXPECT_EQ(snapshot->cursor_x, 5u);
  EXPECT_EQ(snapshot->cursor_y, 1u);
  // Counts raw bytes, line ending included: 5 + 2 + 5 = 12.
  EXPECT_EQ(snapshot->terminal.output_tail, 12u);

  auto read_rows = [&](std::optional<std::uint16_t> rows) {
    return actor.ask<ScreenRows>([rows](ReplySender<ScreenRows> reply) {
      return messages::ReadRows{std::move(reply), rows};
    });
  };
  auto rows = read_rows(std::nullopt);
  ASSERT_TRUE(rows) << rows.error().to_string();
  // With no row count the whole 24-row screen comes back, blank rows included.
  ASSERT_EQ(rows->lines.size(), 24u);
  EXPECT_EQ(rows->lines[0], "hello");
  EXPECT_EQ(rows->lines[1], "world");
  auto none = read_rows(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "row count must be positive");
}

}  // namespace
}  // namespace brindlex
