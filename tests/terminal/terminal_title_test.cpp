// Title tracking: the child's title through the emulator, renames, and the
// fallback between them.
#include "terminal/terminal_title.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ghostty/test_emulator.h"

namespace brindlex {
namespace {

using testing::info_titled;
using testing::make_emulator;

// Wraps the title in OSC 2, the escape sequence that sets a window title, ended by BEL; an empty
// title still yields a complete sequence.
std::string osc_title(const std::string& title) { return "\x1b]2;" + title + "\x07"; }

// The tests pin one order of precedence for the shown title: the rename in `user_title`, then the
// child's `emulator_title`, then `initial_title`.
class TitleTest : public ::testing::Test {
 protected:
  // The child sets a title; returns what the title step announces.
  std::optional<std::string> child_sets(const std::string& title) {
    emulator.feed(osc_title(title));
    return run_title_step(emulator, titles, info);
  }
  // The outer Result fails on a poisoned lock; the inner optional is the title to announce, or
  // none when the shown title stays the same.
  Result<std::optional<std::string>> rename(std::optional<std::string> title) {
    return rename_terminal_title(info, std::move(title), titles);
  }
  std::string shown() { return info.read()->title; }

  Emulator emulator = make_emulator(80, 24);
  PoisonRwLock<TerminalInfo> info{info_titled("created")};
  // Must stay declared after `info`, since members initialise in declaration order and this
  // initialiser reads it.
  TitleState titles = start_title_state(info).value();
};

TEST_F(TitleTest, ChildTitleIsShownAndAnnouncedOnce) {
  EXPECT_EQ(titles.initial_title, "created");
  EXPECT_EQ(child_sets("build"), "build");
  EXPECT_EQ(shown(), "build");
  EXPECT_FALSE(emulator.effects().title_changed);
  // The first step cleared `title_changed`, so a second step with no new feed has nothing to
  // announce.
  EXPECT_EQ(run_title_step(emulator, titles, info), std::nullopt);
}

TEST_F(TitleTest, SeveralChangesInOneFeedLeadToOneReadOfTheLast) {
  emulator.feed(osc_title("one") + osc_title("two"));
  EXPECT_EQ(run_title_step(emulator, titles, info), "two");
  EXPECT_EQ(titles.emulator_title, "two");
}

TEST_F(TitleTest, EmptyChildTitleFallsBackToTheCreationTitle) {
  ASSERT_EQ(child_sets("build"), "build");
  EXPECT_EQ(child_sets(""), "created");
  EXPECT_EQ(titles.emulator_title, std::nullopt);
  EXPECT_EQ(shown(), "created");
}

TEST_F(TitleTest, EmptyChildTitleUnderARenameChangesNothing) {
  ASSERT_EQ(rename("mine").value(), "mine");
  // The rename still decides the shown title, so there is no change to announce.
  EXPECT_EQ(child_sets(""), std::nullopt);
  EXPECT_EQ(shown(), "mine");
}

TEST_F(TitleTest, RenameHidesTheChildTitleUntilCleared) {
  ASSERT_EQ(child_sets("B"), "B");
  EXPECT_EQ(rename("A").value(), "A");
  // "C" is hidden but still recorded, which is why clearing the rename below reveals "C" and not
  // "B".
  EXPECT_EQ(child_sets("C"), std::nullopt);
  EXPECT_EQ(shown(), "A");
  EXPECT_EQ(rename(std::nullopt).value(), "C");
  EXPECT_EQ(shown(), "C");
  EXPECT_EQ(info.read()->user_title, std::nullopt);
}

TEST_F(TitleTest, RenameToTheEmptyTextClears) {
  ASSERT_EQ(rename("A").value(), "A");
  // Empty text acts like nullopt; with no child title set, the title falls back to "created".
  EXPECT_EQ(rename("").value(), "created");
  EXPECT_EQ(info.read()->user_title, std::nullopt);
}

TEST_F(TitleTest, RenameToTheShownTitleStoresItWithoutAnnouncing) {
  EXPECT_EQ(rename("created").value(), std::nullopt);
  EXPECT_EQ(info.read()->user_title, "created");
  // The rename title now outranks the child's.
  EXPECT_EQ(child_sets("B"), std::nullopt);
}

TEST_F(TitleTest, PoisonedRecordFailsAndChangesNothing) {
  testing::poison(info);
  Result<std::optional<std::string>> renamed = rename("A");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().to_string(), "terminal info lock poisoned");
  // `read()` still gives access after poisoning, so the record can be checked for partial writes.
  EXPECT_EQ(info.read()->user_title, std::nullopt);
  EXPECT_EQ(shown(), "created");

  // The title step returns no error here: a poisoned lock looks the same as nothing to announce.
  EXPECT_EQ(child_sets("B"), std::nullopt);
  EXPECT_EQ(shown(), "created");

  Result<TitleState> start = start_title_state(info);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().to_string(), "terminal info lock poisoned");
}

}  // namespace
}  // namespace brindlex
