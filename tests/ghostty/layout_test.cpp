// Our declarations of the library's structures against the layout the
// library itself reports, and round trips through a real terminal.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ghostty/ghostty_api.h"
#include "ghostty/test_emulator.h"

namespace brindlex {
namespace {

// Every number of a JSON document under the dotted path of member names
// that leads to it ("GhosttyPoint.fields.tag.offset"). Enough for the
// library's layout report, which holds only objects, strings and numbers.
class NumbersByPath {
 public:
  // Parses everything at once, and the queries afterwards use only the numbers and the error
  // gathered here. After a failure the position already stands at the end, so the check for
  // trailing characters adds nothing.
  explicit NumbersByPath(std::string_view text) : text_(text) {
    value("");
    skip_space();
    if (at_ != text_.size()) fail("trailing characters");
  }

  // A path that is absent gives nullopt, which compares unequal to every number, so a struct or
  // field the report doesn't know fails the expectation instead of passing as 0.
  std::optional<std::uint64_t> find(const std::string& path) const {
    auto found = numbers_.find(path);
    if (found == numbers_.end()) return std::nullopt;
    return found->second;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first error with the position where it arose, then jumps to the end of the text.
  // From there take() finds nothing more, so the callers can carry on without checking and their
  // loops still end; later failures don't replace the message.
  void fail(std::string message) {
    if (error_.empty()) error_ = message + " at byte " + std::to_string(at_);
    at_ = text_.size();
  }
  // The cast matters because std::isspace is undefined for negative values, which a plain char may
  // hold.
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips white space first and consumes the character only when it matches, so callers can use it
  // to try for an optional token such as a comma.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // The content runs to the next quote, with no decoding of escapes. When the opening quote is
  // missing, the search starts at the end of the text, finds nothing and returns an empty string,
  // with the first error kept.
  std::string string() {
    if (!take('"')) fail("expected a string");
    const std::size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) {
      fail("unterminated string");
      return {};
    }
    std::string content(text_.substr(at_, end - at_));
    at_ = end + 1;
    return content;
  }
  void object(const std::string& path) {
    take('{');
    // The empty object is dealt with here because the loop below demands at least one member.
    if (take('}')) return;
    do {
      const std::string name = string();
      if (!take(':')) fail("expected a colon");
      // Members of the outermost object get their bare name, without a leading dot. Deeper ones
      // are joined on, so "tag" inside "fields" inside "GhosttyPoint" becomes
      // "GhosttyPoint.fields.tag".
      value(path.empty() ? name : path + "." + name);
    } while (take(','));
    if (!take('}')) fail("expected the end of an object");
  }
  void value(const std::string& path) {
    skip_space();
    if (at_ >= text_.size()) return fail("expected a value");
    const char c = text_[at_];
    if (c == '{') return object(path);
    if (c == '"') {
      // Read only to get past it; strings aren't recorded.
      string();
      return;
    }
    // Only unsigned whole numbers are read. A minus sign or a literal such as true fails here,
    // while 1.5 is read as 1 and then fails in object(), which finds neither a comma nor a closing
    // brace.
    if (!std::isdigit(static_cast<unsigned char>(c))) return fail("unexpected value");
    std::uint64_t number = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      number = number * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    // If a path occurs twice, the later number replaces the earlier one.
    numbers_[path] = number;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
  std::map<std::string, std::uint64_t> numbers_;
};

struct DeclaredStruct {
  const char* name;
  std::size_t size;
  std::size_t align;
};

struct DeclaredField {
  const char* owner;
  const char* name;
  std::size_t offset;
  std::size_t size;
};

// The name the report is searched for and the measured type come from the same token, so the two
// can't drift apart.
#define DECLARED_STRUCT(type) \
  DeclaredStruct { #type, sizeof(type), alignof(type) }
// Here sizeof only names the member and evaluates nothing, so no object is needed.
#define DECLARED_FIELD(type, field) \
  DeclaredField { #type, #field, offsetof(type, field), sizeof(type::field) }

const DeclaredStruct declared_structs[] = {
    DECLARED_STRUCT(GhosttyTerminalOptions),
    DECLARED_STRUCT(GhosttyString),
    DECLARED_STRUCT(GhosttyPointCoordinate),
    DECLARED_STRUCT(GhosttyPoint),
    DECLARED_STRUCT(GhosttyGridRef),
    DECLARED_STRUCT(GhosttySelection),
    DECLARED_STRUCT(GhosttyFormatterTerminalOptions),
    DECLARED_STRUCT(GhosttyFormatterTerminalExtra),
    DECLARED_STRUCT(GhosttyFormatterScreenExtra),
};

// The comparison goes from this list to the report, so a field is checked only once it has an
// entry here.
const DeclaredField declared_fields[] = {
    DECLARED_FIELD(GhosttyTerminalOptions, cols),
    DECLARED_FIELD(GhosttyTerminalOptions, rows),
    DECLARED_FIELD(GhosttyTerminalOptions, max_scrollback),
    DECLARED_FIELD(GhosttyString, ptr),
    DECLARED_FIELD(GhosttyString, len),
    DECLARED_FIELD(GhosttyPointCoordinate, x),
    DECLARED_FIELD(GhosttyPointCoordinate, y),
    DECLARED_FIELD(GhosttyPoint, tag),
    DECLARED_FIELD(GhosttyPoint, value),
    DECLARED_FIELD(GhosttyGridRef, size),
    DECLARED_FIELD(GhosttyGridRef, node),
    DECLARED_FIELD(GhosttyGridRef, x),
    DECLARED_FIELD(GhosttyGridRef, y),
    DECLARED_FIELD(GhosttySelection, size),
    DECLARED_FIELD(GhosttySelection, start),
    DECLARED_FIELD(GhosttySelection, end),
    DECLARED_FIELD(GhosttySelection, rectangle),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, size),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, emit),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, unwrap),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, trim),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, extra),
    DECLARED_FIELD(GhosttyFormatterTerminalOptions, selection),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, size),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, palette),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, modes),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, scrolling_region),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, tabstops),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, pwd),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, keyboard),
    DECLARED_FIELD(GhosttyFormatterTerminalExtra, screen),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, size),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, cursor),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, style),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, hyperlink),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, protection),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, kitty_keyboard),
    DECLARED_FIELD(GhosttyFormatterScreenExtra, charsets),
};

// The report is parsed anew for each test of the fixture, since googletest builds a new fixture
// object every time.
class LayoutTest : public ::testing::Test {
 protected:
  NumbersByPath reported{ghostty_type_json()};
};

// If the report can't be parsed, the other tests show mostly missing paths; this one gives the
// reason and the byte.
TEST_F(LayoutTest, ReportIsReadable) { ASSERT_TRUE(reported.ok()) << reported.error(); }

TEST_F(LayoutTest, StructSizesAndAlignmentsMatchTheLibrary) {
  for (const DeclaredStruct& declared : declared_structs) {
    const std::string name = declared.name;
    EXPECT_EQ(reported.find(name + ".size"), declared.size) << name;
    EXPECT_EQ(reported.find(name + ".align"), declared.align) << name;
  }
}

TEST_F(LayoutTest, FieldOffsetsAndSizesMatchTheLibrary) {
  for (const DeclaredField& declared : declared_fields) {
    const std::string path = std::string(declared.owner) + ".fields." + declared.name;
    EXPECT_EQ(reported.find(path + ".offset"), declared.offset) << path;
    EXPECT_EQ(reported.find(path + ".size"), declared.size) << path;
  }
}

// The numbers the options take, read through a pointer at their full
// width: a value past 32 bits comes back whole.
TEST(LibraryRoundTripTest, ImageStorageLimitIsASixtyFourBitNumber) {
  Emulator emulator = testing::make_emulator(80, 24);
  // This is 4294967301; cut to 32 bits it would come back as 5.
  const std::uint64_t limit = (std::uint64_t{1} << 32) + 5;
  ASSERT_EQ(ghostty_terminal_set(emulator.handle(), GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT, &limit), 0);
  std::uint64_t read = 0;
  ASSERT_EQ(ghostty_terminal_get(emulator.handle(), GHOSTTY_TERMINAL_DATA_KITTY_IMAGE_STORAGE_LIMIT, &read), 0);
  EXPECT_EQ(read, limit);
}

TEST(LibraryRoundTripTest, DeviceStatusReportIsAnsweredThroughTheWriteBack) {
  Emulator emulator = testing::make_emulator(80, 24);
  emulator.feed("\x1b[5n");
  // Must be an ASSERT, as front() on an empty container is undefined. The query asks for the
  // device's status, and 0 in the answer means ready.
  ASSERT_EQ(emulator.effects().pty_replies.size(), 1u);
  EXPECT_EQ(emulator.effects().pty_replies.front(), "\x1b[0n");
}

}  // namespace
}  // namespace brindlex
