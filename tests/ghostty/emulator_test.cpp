// The binding's own behaviour around the library: result codes, creation,
// the write-back queue and failures caught inside callbacks.
#include "ghostty/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug_text.h"
#include "base/strings.h"
#include "ghostty/format_screen.h"
#include "ghostty/ghostty_result.h"
#include "ghostty/test_emulator.h"
#include "ghostty/vt_scanner.h"

namespace brindlex {
namespace {

using testing::make_emulator;
using testing::screen_text;

// One expected pair of library result code and error text.
struct ResultCase {
  std::int32_t code;
  const char* message;
};

// Zero is success. Codes -1 to -4 have their own texts, and a code outside them falls through to a
// general text that carries the number, tried here with the positive 7 and the negative -5.
TEST(GhosttyResultTest, MapsEveryCodeToItsText) {
  EXPECT_TRUE(ghostty_result(0));
  const ResultCase cases[] = {
      {-1, "Ghostty allocation failed"},          {-2, "Ghostty rejected an invalid value"},
      {-3, "Ghostty output buffer is too small"}, {-4, "Ghostty value is unavailable"},
      {7, "Ghostty failed with result 7"},        {-5, "Ghostty failed with result -5"},
  };
  for (const ResultCase& c : cases) {
    Result<void> result = ghostty_result(c.code);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

// One dimension is zero in each pair, so both checks are exercised separately. The refusal text is
// worded differently from the one a zero-sized resize gives below.
TEST(EmulatorTest, RefusesEmptyDimensions) {
  const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{0, 24}, {80, 0}};
  for (auto [cols, rows] : sizes) {
    Result<Emulator> emulator = Emulator::create(cols, rows, testing::test_scrollback);
    ASSERT_FALSE(emulator);
    EXPECT_EQ(emulator.error().to_string(), "terminal dimensions must be positive");
  }
}

TEST(EmulatorTest, ReportsSizeAndFollowsResize) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_EQ(emulator.columns().value(), 80);
  EXPECT_EQ(emulator.screen_rows().value(), 24);
  EXPECT_EQ(emulator.total_rows().value(), 24u);
  ASSERT_TRUE(emulator.resize(100, 30));
  EXPECT_EQ(emulator.columns().value(), 100);
  EXPECT_EQ(emulator.screen_rows().value(), 30);

  // A refused resize carries the text that ghostty_result gives for code -2, not the wording used
  // by Emulator::create.
  Result<void> refused = emulator.resize(0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Ghostty rejected an invalid value");
}

TEST(EmulatorTest, ReportsOriginMode) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_FALSE(emulator.origin_mode().value());
  emulator.feed("\x1b[?6h");
  EXPECT_TRUE(emulator.origin_mode().value());
  emulator.feed("\x1b[?6l");
  EXPECT_FALSE(emulator.origin_mode().value());
}

// `count` lines of one character each: at any width, one row apiece.
void feed_short_lines(Emulator& emulator, std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < 4096; ++i) lines += "y\r\n";
  for (std::size_t fed = 0; fed < count; fed += 4096) emulator.feed(lines);
}

// What a widening may keep: a scrollback of one column holds tens of
// thousands of rows, which at 2048 columns would take gigabytes, while a
// full one of 80 columns fits; a narrowing only rewraps what is there.
TEST(EmulatorTest, WideningDropsOnlyAScrollbackTooLargeForTheNewWidth) {
  struct Case {
    std::uint16_t from;
    std::uint16_t to;
    bool kept;
  };
  const Case cases[] = {{1, 2048, false}, {1, 64, true}, {20, 2048, false}, {80, 2048, true}, {2048, 1, true}};
  for (const Case& c : cases) {
    Emulator emulator = make_emulator(c.from, 24);
    feed_short_lines(emulator, 100000);
    const std::uint64_t before = emulator.total_rows().value();
    ASSERT_GT(before, 24u) << c.from;
    ASSERT_TRUE(emulator.resize(c.to, 24));
    EXPECT_EQ(emulator.columns().value(), c.to);
    EXPECT_EQ(emulator.total_rows().value(), c.kept ? before : 24u) << c.from << " to " << c.to;
    EXPECT_LE(emulator.total_rows().value() * c.to, std::max<std::uint64_t>(max_widened_cells, before * c.from));
  }
}

TEST(EmulatorTest, WideningBehindTheAlternateScreenDropsThePrimaryScrollbackAndLeavesBothScreens) {
  Emulator emulator = make_emulator(1, 24);
  feed_short_lines(emulator, 100000);
  emulator.feed("z\x1b[?1049h\x1b[5;1HA");
  ASSERT_TRUE(emulator.resize(2048, 24));

  Result<std::string> shown = screen_text(emulator, ScreenEmit::Plain);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "\n\n\n\nA");
  EXPECT_EQ(emulator.cursor().value().y, 4);
  Result<std::string> checkpoint = screen_text(emulator, ScreenEmit::Vt);
  ASSERT_TRUE(checkpoint);
  EXPECT_NE(checkpoint->find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(checkpoint->find("\x1b[?47h"), std::string::npos) << "the visit shows";

  emulator.feed("\x1b[?1049l");
  EXPECT_EQ(emulator.total_rows().value(), 24u);
  shown = screen_text(emulator, ScreenEmit::Plain);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->substr(shown->size() - 3), "y\nz");
}

// What the screen shows, counting everything a replay of it restores.
struct Rendered {
  std::string checkpoint;
  std::string text;
  std::optional<std::string> title;
  std::uint64_t rows = 0;
  friend bool operator==(const Rendered&, const Rendered&) = default;
};

void PrintTo(const Rendered& shown, std::ostream* out) {
  *out << "checkpoint " << debug_quoted(shown.checkpoint) << ", text " << debug_quoted(shown.text) << ", title "
       << debug_optional(shown.title, debug_quoted) << ", " << shown.rows << " rows";
}

Rendered rendered(const Emulator& emulator) {
  return {screen_text(emulator, ScreenEmit::Vt).value(), screen_text(emulator, ScreenEmit::Plain).value(),
          emulator.title().value(), emulator.total_rows().value()};
}

// Where a resize finds the child's output, and what it may write into the
// parser there: nothing, a drop of the scrollback, or a visit of the
// hidden primary screen to drop its scrollback.
struct ResizeScene {
  const char* name;
  std::uint16_t cols, rows;
  std::string before;  // what the child wrote up to the split
  std::uint16_t to_cols, to_rows;
};

std::string short_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "y\r\n";
  return lines;
}

const ResizeScene resize_scenes[] = {
    {"the alternate screen, nothing to drop", 80, 24, "\x1b[?1049h\x1b[5;7HALT", 100, 24},
    {"the primary screen, its scrollback dropped", 10, 1024, short_lines(3000), 2047, 1024},
    {"the alternate screen, the primary's scrollback dropped", 10, 1024, short_lines(3000) + "\x1b[?1049h\x1b[5;2HALT",
     2047, 1024},
};

TEST(EmulatorTest, AResizeAmidASequenceRendersAsIfTheSequenceCameWhole) {
  struct Split {
    const char* name;
    std::string first, second;
  };
  const Split splits[] = {
      {"a control sequence", "Q\x1b[3", "1mX\x1b[0mZ"},
      {"a UTF-8 character", "A\xe2\x96",
       "\x88"
       "B"},
      {"an OSC title", "\x1b]2;tit", "le\x07T"},
  };
  for (const ResizeScene& scene : resize_scenes) {
    for (const Split& split : splits) {
      Emulator whole = make_emulator(scene.cols, scene.rows);
      whole.feed(scene.before);
      ASSERT_TRUE(whole.resize(scene.to_cols, scene.to_rows));
      whole.feed(split.first + split.second);

      Emulator cut = make_emulator(scene.cols, scene.rows);
      cut.feed(scene.before);
      cut.feed(split.first);
      ASSERT_TRUE(cut.resize(scene.to_cols, scene.to_rows));
      cut.feed(split.second);
      EXPECT_EQ(rendered(cut), rendered(whole)) << split.name << " in " << scene.name;
      EXPECT_LE(cut.total_rows().value() * scene.to_cols, max_widened_cells) << scene.name;
    }
  }
}

TEST(EmulatorTest, ASequenceLongerThanTheHoldBackIsFedAsItComesAndDroppedWhereAResizeCutsIt) {
  // A parameter of thousands of zeros: the sequence still ends as bold.
  const std::string long_start = "\x1b[" + std::string(held_tail_limit + 100, '0');
  const std::string long_end = "1mX\x1b[0mZ";
  for (const ResizeScene& scene : resize_scenes) {
    Emulator cut = make_emulator(scene.cols, scene.rows);
    cut.feed(scene.before);
    cut.feed(long_start);
    EXPECT_TRUE(cut.held_tail().empty()) << scene.name;
    ASSERT_TRUE(cut.resize(scene.to_cols, scene.to_rows));
    cut.feed(long_end);

    Emulator expected = make_emulator(scene.cols, scene.rows);
    expected.feed(scene.before);
    ASSERT_TRUE(expected.resize(scene.to_cols, scene.to_rows));
    // Untouched where nothing had to be written; else cut off, and nothing
    // of its rest shows.
    const bool untouched = scene.before.size() < 100;
    expected.feed(untouched ? long_start + long_end : "XZ");
    EXPECT_EQ(rendered(cut), rendered(expected)) << scene.name;
  }
}

TEST(EmulatorTest, HoldsBackOnlyTheUnfinishedTail) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("done\x1b[3");
  EXPECT_EQ(emulator.held_tail(), "\x1b[3");
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "done");
  emulator.feed("1mred\x1b]2;ti");
  EXPECT_EQ(emulator.held_tail(), "\x1b]2;ti");
  emulator.feed("tle\x07");
  EXPECT_EQ(emulator.held_tail(), "");
  EXPECT_EQ(emulator.title().value(), "title");
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "donered");
  // A query complete across feeds is answered once whole.
  emulator.feed("\x1b[5");
  EXPECT_TRUE(emulator.effects().pty_replies.empty());
  emulator.feed("n");
  EXPECT_EQ(emulator.effects().pty_replies, std::deque<std::string>{"\x1b[0n"});
}

// DECCOLM switches to 132 or 80 columns once mode 40 permits it; the size
// is the clients' to set, so the child gets neither.
TEST(EmulatorTest, KeepsItsSizeThroughWhateverTheChildWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
  };
  const Case cases[] = {
      {"permit, then switch", {"\x1b[?40h\x1b[?3h"}},
      {"both in one sequence", {"\x1b[?40;3h"}},
      {"the permit split over two feeds", {"\x1b[?4", "0h", "\x1b[?3h"}},
      {"a control amid the permit", {"\x1b[?4\n0h\x1b[?3h"}},
      {"a permit longer than the hold-back", {"\x1b[?" + std::string(held_tail_limit + 10, '0'), "40h", "\x1b[?3h"}},
      {"a switch back to 80 columns", {"\x1b[?40h\x1b[?3l"}},
      {"a window resize", {"\x1b[8;50;200t"}},
  };
  for (const Case& c : cases) {
    for (std::uint16_t cols : {std::uint16_t{40}, std::uint16_t{100}}) {
      Emulator emulator = make_emulator(cols, 24);
      for (const std::string& bytes : c.feeds) emulator.feed(bytes);
      emulator.feed(std::string(150, 'x'));
      EXPECT_EQ(emulator.columns().value(), cols) << c.name;
      EXPECT_EQ(emulator.screen_rows().value(), 24) << c.name;
      EXPECT_LT(emulator.cursor_x().value(), cols) << c.name;
      const std::string text = screen_text(emulator, ScreenEmit::Plain).value();
      for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = std::min(text.find('\n', start), text.size());
        EXPECT_LE(end - start, cols) << c.name;
      }
    }
  }
}

TEST(EmulatorTest, AColumnSwitchCannotWidenANarrowTerminalsScrollback) {
  Emulator emulator = make_emulator(1, 24);
  feed_short_lines(emulator, 100000);
  const std::uint64_t rows = emulator.total_rows().value();
  emulator.feed("\x1b[?40h\x1b[?3h");
  EXPECT_EQ(emulator.columns().value(), 1);
  EXPECT_EQ(emulator.total_rows().value(), rows);
}

// Both queries arrive in one feed, and each reply becomes its own queue entry rather than being
// joined. The cursor report counts from one, so the untouched home position reads 1;1.
TEST(EmulatorTest, QueuesRepliesInTheOrderTheLibraryMadeThem) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("\x1b[5n\x1b[6n");
  EXPECT_EQ(emulator.effects().pty_replies, (std::deque<std::string>{"\x1b[0n", "\x1b[1;1R"}));
}

// The callbacks find the effects through a plain pointer. After a move construction and a move
// assignment onto an emulator that already had its own terminal, that pointer must still lead to
// the effects of the final owner, or the reply would not show up in its queue.
TEST(EmulatorTest, CallbacksStillReachTheEffectsAfterAMove) {
  Emulator first = make_emulator(80, 24);
  Emulator moved = std::move(first);
  Emulator assigned = make_emulator(10, 5);
  assigned = std::move(moved);
  assigned.feed("\x1b[5n");
  EXPECT_EQ(assigned.effects().pty_replies, std::deque<std::string>{"\x1b[0n"});
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 if missing.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The peak resident size starts again from the resident size now.
bool restart_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

// A kitty graphics sequence: its control keys, then its payload.
std::string graphics(std::string_view control, std::string_view payload) {
  return cat("\x1b_G", control, ";", payload, "\x1b\\");
}

// Each case a way a child can make the library gather images that no
// screen shows; none may raise the process's peak resident size by more
// than a few MiB.
TEST(EmulatorTest, KeepsNoKittyGraphicsAChildSends) {
  struct Case {
    const char* name;
    std::string first;
    std::string repeated;
    std::size_t times;
    std::string last;
  };
  // 3072 bytes of black pixels.
  const std::string pixels(4096, 'A');
  const Case cases[] = {
      {"a transmission in chunks that never ends", graphics("a=T,f=32,s=16384,v=16384,i=1,m=1", pixels),
       graphics("m=1", pixels), 16384, ""},
      {"one sequence of 48 MiB", "\x1b_Ga=T,f=32,s=4096,v=4096;", pixels, 12288, "\x1b\\"},
      {"4096 distinct images of 32 x 24", "", graphics("a=T,f=32,s=32,v=24,q=2", pixels), 4096, ""},
  };
  constexpr long most_kib = 6 << 10;
  for (const Case& c : cases) {
    Emulator emulator = make_emulator(80, 24);
    ASSERT_TRUE(restart_peak()) << "cannot reset the peak resident size through /proc/self/clear_refs";
    const long before_kib = status_kib("VmRSS");
    ASSERT_GT(before_kib, 0);
    emulator.feed(c.first);
    for (std::size_t i = 0; i < c.times; ++i) emulator.feed(c.repeated);
    emulator.feed(c.last);
    const long held_kib = status_kib("VmRSS") - before_kib;
    const long peak_kib = status_kib("VmHWM") - before_kib;
    EXPECT_LT(peak_kib, most_kib) << c.name << ": peak " << peak_kib << " KiB, still held " << held_kib << " KiB";
  }
}

// Asked whether it shows images, the library says nothing, as a terminal
// without them does, so that a child does not send any.
TEST(EmulatorTest, DoesNotAnswerAKittyGraphicsQuery) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed(graphics("i=31,s=1,v=1,a=q,t=d,f=24", "AAAA") + "\x1b[5n");
  EXPECT_EQ(emulator.effects().pty_replies, std::deque<std::string>{"\x1b[0n"});
}

// The code points of the first cell of the screen's first row: its
// character and what joins it.
std::size_t code_points_in_first_cell(const Emulator& emulator) {
  const std::string text = screen_text(emulator, ScreenEmit::Plain).value();
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && text[at] != ' ' && text[at] != '\n'; ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string acutes(std::size_t count) {
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) marks += "\xcc\x81";
  return marks;
}

// However the child gets back to a cell, no more than max_marks_per_cell
// code points join it.
TEST(EmulatorTest, BoundsTheMarksOnACellHoweverTheyGetThere) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
  };
  const Case cases[] = {
      {"in one run", {"e" + acutes(40)}},
      {"over several feeds", {"e" + acutes(5), acutes(5), acutes(5)}},
      {"a wide character's", {"\xe4\xb8\x80" + acutes(40)}},
      {"back again after a return and a cursor move",
       {"e" + acutes(8), "\r\x1b[C" + acutes(8), "\x1b[1;2H" + acutes(8)}},
      {"back again after printing elsewhere", {"e" + acutes(8) + "\x1b[1;10Hx\x1b[1;2H" + acutes(8)}},
  };
  for (const Case& c : cases) {
    Emulator emulator = make_emulator(80, 24);
    for (const std::string& bytes : c.feeds) emulator.feed(bytes);
    EXPECT_EQ(code_points_in_first_cell(emulator), 1 + max_marks_per_cell) << c.name;
  }
  // Up to the bound, every mark stays.
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("e" + acutes(max_marks_per_cell) + "x");
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "e" + acutes(max_marks_per_cell) + "x");
}

// Grapheme clustering would let a chain of joined emoji grow one cell
// without end; refused, each emoji keeps a cell of its own, and the child
// is told the mode is off.
TEST(EmulatorTest, RefusesGraphemeClustering) {
  Emulator emulator = make_emulator(80, 24);
  emulator.feed("\x1b[?2027h\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\x1b[?2027$p");
  EXPECT_EQ(emulator.cursor_x().value(), 4);
  EXPECT_EQ(emulator.effects().pty_replies, std::deque<std::string>{"\x1b[?2027;2$y"});
}

TEST(EmulatorTest, KeepsNoMoreOfAnOscThanItsLimit) {
  Emulator emulator = make_emulator(80, 24);
  const std::string chunk(1 << 20, 'Q');
  ASSERT_TRUE(restart_peak()) << "cannot reset the peak resident size through /proc/self/clear_refs";
  const long before_kib = status_kib("VmRSS");
  emulator.feed("\x1b]52;c;");
  for (int i = 0; i < 16; ++i) emulator.feed(chunk);
  emulator.feed(
      "\x07"
      "after");
  const long held_kib = status_kib("VmRSS") - before_kib;
  const long peak_kib = status_kib("VmHWM") - before_kib;
  // Kept whole, the 16 MiB took some 29 MiB; a sanitizer's shadow adds a
  // little to the 64 KiB that are kept.
  EXPECT_LT(peak_kib, 12 << 10) << "peak " << peak_kib << " KiB, still held " << held_kib << " KiB";
  EXPECT_EQ(screen_text(emulator, ScreenEmit::Plain).value(), "after");

  // What fits the limit still acts, ended by ST as well.
  emulator.feed("\x1b]2;title\x1b\\");
  EXPECT_EQ(emulator.title().value(), "title");
}

// The length decides: with zero bytes neither a valid nor a null pointer counts as a failure, and
// no empty string is queued.
TEST(WritePtyCallbackTest, EmptyWriteQueuesNothing) {
  GhosttyEffects effects;
  const std::uint8_t byte = 'x';
  on_write_pty(nullptr, &effects, &byte, 0);
  on_write_pty(nullptr, &effects, nullptr, 0);
  EXPECT_TRUE(effects.pty_replies.empty());
  EXPECT_FALSE(effects.caught_failure);
}

// The callback stores the exception in caught_failure instead of letting it escape. Once that is
// set, even the valid two-byte write is dropped, so the queue stays empty.
TEST(WritePtyCallbackTest, NullBytesWithALengthAreCaughtAndLaterWritesDropped) {
  GhosttyEffects effects;
  on_write_pty(nullptr, &effects, nullptr, 4);
  ASSERT_TRUE(effects.caught_failure);
  const std::uint8_t bytes[] = {'o', 'k'};
  on_write_pty(nullptr, &effects, bytes, 2);
  EXPECT_TRUE(effects.pty_replies.empty());
  EXPECT_THROW(std::rethrow_exception(effects.caught_failure), std::invalid_argument);
}

TEST(TitleCallbackTest, OnlyMarksTheChange) {
  GhosttyEffects effects;
  on_title_changed(nullptr, &effects);
  EXPECT_TRUE(effects.title_changed);
  EXPECT_TRUE(effects.pty_replies.empty());
}

// Throws on the first write-back only, so the test can see that later ones
// in the same library call are dropped.
int faults_left = 0;
// It has the hook's signature and throws while faults_left is above zero, counting down; a test
// rearms it by setting the counter.
void fail_once(std::string_view) {
  if (faults_left > 0) {
    --faults_left;
    throw std::runtime_error("write-back broke");
  }
}

// The hook and its counter are global, so SetUp arms one fault per test and TearDown removes the
// hook before other tests run.
class CallbackFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults_left = 1;
    set_write_pty_fault_for_testing(&fail_once);
  }
  void TearDown() override { set_write_pty_fault_for_testing(nullptr); }

  // Returns the message of a std::runtime_error thrown by the call, or "no failure" if it returns
  // normally. Exceptions of other types pass through and fail the test.
  static std::string failure_of(auto&& call) {
    try {
      call();
    } catch (const std::runtime_error& failure) {
      return failure.what();
    }
    return "no failure";
  }
};

// The first reply throws and the second is dropped, although the hook would by then let it pass.
// Feed rethrows the stored exception and clears it, which is why the next feed works normally.
TEST_F(CallbackFailureTest, FeedRaisesItAfterTheLibraryReturned) {
  Emulator emulator = make_emulator(80, 24);
  EXPECT_EQ(failure_of([&] { emulator.feed("\x1b[5n\x1b[5n"); }), "write-back broke");
  EXPECT_TRUE(emulator.effects().pty_replies.empty());
  EXPECT_FALSE(emulator.effects().caught_failure);
  // The library was left in one piece: it still answers.
  emulator.feed("\x1b[5n");
  EXPECT_EQ(emulator.effects().pty_replies, std::deque<std::string>{"\x1b[0n"});
}

TEST_F(CallbackFailureTest, ResizeRaisesItBeforeItsResultCounts) {
  Emulator emulator = make_emulator(80, 24);
  // Disarmed while the mode is switched on, so that a write during this feed could not use up the
  // fault meant for the resize.
  faults_left = 0;
  emulator.feed("\x1b[?2048h");  // in-band size reports: a resize writes back
  faults_left = 1;
  // The exception replaces the returned Result, hence the cast to void. The size has changed all
  // the same, as the column count of 100 shows below.
  EXPECT_EQ(failure_of([&] { (void)emulator.resize(100, 30); }), "write-back broke");
  EXPECT_TRUE(emulator.effects().pty_replies.empty());
  EXPECT_EQ(emulator.columns().value(), 100);
}

}  // namespace
}  // namespace brindlex
