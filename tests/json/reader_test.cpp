/*
 * Runs the JSON Reader over valid, faulty and very large texts and compares the decoded values or
 * the exact fault texts with their positions. Most tests go through two helpers that read one
 * generic value and then call finish(), which is the step that refuses text left over after the
 * value. Skipping and typed reads drive a Reader directly, because their fault texts differ from
 * those of a generic read. Lines count from one, while a column is the number of bytes taken on
 * that line, so column 0 means none yet.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brindlex::json {
namespace {

// A whole document read as a generic value: its fault, or "" when it reads.
std::string fault_of(std::string_view text) {
  // The first fault wins: finish() is reached only after a value was read, so trailing text is
  // reported just for a document whose value is good.
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value.error().to_string();
  auto end = reader.finish();
  return end ? "" : end.error().to_string();
}

// Counterpart of fault_of for texts that must read. A fault is recorded as a test failure and a
// null Value is returned, so the caller can go on comparing. The streamed error() is evaluated
// only when the expectation fails.
Value value_of(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  EXPECT_TRUE(value) << text << ": " << value.error().to_string();
  EXPECT_TRUE(reader.finish()) << text;
  return value ? *value : Value();
}

// A text and the full fault it must give. Both are std::string because some texts are put together
// at run time.
struct Case {
  std::string text;
  std::string fault;
};

TEST(ReaderTest, RefusesFaultsOfTheTextWithTheirPlace) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[trUe]", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\x01", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,1}", "key must be a string at line 1 column 8"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 1"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 1"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 1"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n1\n,]", "trailing comma at line 3 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"type\":\"ok\"}x", "trailing characters at line 1 column 14"},
      {"[]\r\n\t ]", "trailing characters at line 2 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

// Form feed and vertical tab count as space for std::isspace but not in JSON. Before a value they
// are an unexpected byte, after it they are trailing characters.
TEST(ReaderTest, AllowsOnlyTheFourWhiteSpaceBytes) {
  EXPECT_EQ(fault_of(" \t\r\n[ 1 ,\t2 ]\r\n "), "");
  EXPECT_EQ(fault_of("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(fault_of("1\v"), "trailing characters at line 1 column 2");
}

// The type follows from sign and range. Integers without a minus are unsigned up to 2^64 - 1,
// negative ones are signed down to -2^63, and one step beyond either end gives a double. A
// fraction or an exponent also gives a double, even for a whole value such as 1E2.
TEST(ReaderTest, KeepsNumbersAsUnsignedSignedOrFloat) {
  EXPECT_EQ(value_of("0"), Value(std::uint64_t{0}));
  EXPECT_EQ(value_of("18446744073709551615"), Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(value_of("18446744073709551616"), Value(18446744073709551616.0));
  EXPECT_EQ(value_of("-1"), Value(std::int64_t{-1}));
  EXPECT_EQ(value_of("-9223372036854775808"), Value(std::int64_t{-9223372036854775807 - 1}));
  EXPECT_EQ(value_of("-9223372036854775809"), Value(-9223372036854775809.0));
  EXPECT_EQ(value_of("1.5"), Value(1.5));
  EXPECT_EQ(value_of("1E2"), Value(100.0));
  EXPECT_EQ(value_of("2.5e-3"), Value(0.0025));
  // Correctly rounded, beyond what a 64-bit significand holds.
  EXPECT_EQ(value_of("0.30000000000000004440892098500626161694526672363281250001"), Value(0.30000000000000004));
  // Too small is not a fault, unlike too large: the value becomes zero.
  EXPECT_EQ(value_of("1e-400"), Value(0.0));
  // The digits alone stand for 1e-401, and the exponent lifts that to 1e-391, still below the
  // smallest double.
  EXPECT_EQ(value_of("0." + std::string(400, '0') + "1e10"), Value(0.0));
  // The exponent does not fit in 32 bits, yet zero digits make the result zero, whereas
  // "1e99999999999" is out of range.
  EXPECT_EQ(value_of("0e99999999999"), Value(0.0));
  EXPECT_EQ(value_of("1e-99999999999"), Value(0.0));

  // An integer cannot hold a negative zero, so "-0" has to come back as a double. Since 0.0 and
  // -0.0 compare equal, the sign is checked with signbit.
  const Value negative_zero = value_of("-0");
  ASSERT_NE(negative_zero.get_if<double>(), nullptr);
  EXPECT_TRUE(std::signbit(*negative_zero.get_if<double>()));
}

TEST(ReaderTest, DecodesStringsAndKeepsObjectMembersInOrder) {
  EXPECT_EQ(value_of(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")"),
            Value(std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80")));
  // The expected string is built with a count, because a plain literal would end at the zero byte.
  EXPECT_EQ(value_of("\"\\u0000\""), Value(std::string(1, '\0')));
  EXPECT_EQ(value_of("\"caf\xc3\xa9 \xe2\x82\xac \x7f\""), Value(std::string("caf\xc3\xa9 \xe2\x82\xac \x7f")));
  // The repeated key "b" is neither merged nor refused; both members stay where they stood in the
  // text.
  EXPECT_EQ(
      value_of(R"({"b":1,"a":[true,null],"b":{}})"),
      Value(Object{{"b", Value(std::uint64_t{1})}, {"a", Value(Array{Value(true), Value()})}, {"b", Value(Object{})}}));
}

// The fault comes as the 128th bracket is opened, before any closing bracket is seen, so 100000
// brackets stop at the same column as 128.
TEST(ReaderTest, LimitsNestingTo127Levels) {
  EXPECT_EQ(fault_of(std::string(127, '[') + std::string(127, ']')), "");
  EXPECT_EQ(fault_of(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each level takes five bytes, so the 128th brace is byte 127 * 5 + 1 = 636.
  EXPECT_EQ(fault_of(objects), "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(fault_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderTest, ReadsLongInputs) {
  // 4 << 20 is 4194304 bytes; with the opening quote, the unterminated string below ends at column
  // 4194305.
  const std::string long_text(4 << 20, 'x');
  EXPECT_EQ(value_of("\"" + long_text + "\""), Value(long_text));
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += "1,";
  // Overwrites the last comma, which closes the list without leaving a trailing comma.
  many.back() = ']';
  const Value numbers = value_of(many);
  ASSERT_NE(numbers.get_if<Array>(), nullptr);
  EXPECT_EQ(numbers.get_if<Array>()->size(), 100000u);
  EXPECT_EQ(fault_of("\"" + long_text), "EOF while parsing a string at line 1 column 4194305");
}

// skip_value() gets through 100000 levels, where read_value() stops after 127. The mixed value in
// the middle makes it pass over objects, escapes and numbers at that depth too.
TEST(ReaderTest, SkipsValuesOfAnyDepthWithoutRecursion) {
  const std::string deep =
      std::string(100000, '[') + "{\"k\":[1,\"\\u0041\",-2.5e3,{}]}" + std::string(100000, ']') + " ";
  Reader reader(deep);
  ASSERT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.finish());

  // Several texts fault differently here than in a generic read. "[1,]" is reported as an expected
  // value instead of a trailing comma, and "-" and "1." as invalid numbers instead of an early
  // end.
  const Case cases[] = {
      {std::string(100000, '['), "EOF while parsing a list at line 1 column 100000"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
  };
  for (const Case& c : cases) {
    Reader skipper(c.text);
    // finish() is not called, since the fault must come from the skipping itself.
    auto skipped = skipper.skip_value();
    ASSERT_FALSE(skipped) << c.text;
    EXPECT_EQ(skipped.error().to_string(), c.fault) << c.text;
  }
}

// A value of the wrong kind is named along with what was expected, and so is an integer outside
// the range. Scalars are read first, so the column lies behind them. Lists and objects are refused
// before their bracket is taken, which gives column 0 for "{}". An empty fault means that the read
// succeeds.
TEST(ReaderTest, ReadsTypedScalarsAndNamesWhatItFound) {
  struct Typed {
    std::string text;
    std::string fault;
  };
  const Typed cases[] = {
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {" -1 ", "invalid value: integer `-1`, expected u16 at line 1 column 3"},
      {"80.0", "invalid type: floating point `80.0`, expected u16 at line 1 column 4"},
      {"1e300", "invalid type: floating point `1e300`, expected u16 at line 1 column 5"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 20"},
      {"\"7\"", "invalid type: string \"7\", expected u16 at line 1 column 3"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u16 at line 1 column 1"},
      {"{}", "invalid type: map, expected u16 at line 1 column 0"},
      {"nil", "expected ident at line 1 column 2"},
      {"}", "expected value at line 1 column 1"},
      {"0x", "trailing characters at line 1 column 2"},
  };
  for (const Typed& c : cases) {
    Reader reader(c.text);
    auto n = reader.read_u16();
    // Brings both steps to one result type: finish() runs after a good number, otherwise the
    // number's error is passed on. For "0x" the read yields 0 and finish() then refuses the x.
    ReadResult<void> fault = n ? reader.finish() : ReadResult<void>(read_fail(n.error()));
    EXPECT_EQ(fault ? "" : fault.error().to_string(), c.fault) << c.text;
  }

  Reader text("\"a\\tb\"");
  EXPECT_EQ(*text.read_text(), "a\tb");
  Reader flag("false");
  EXPECT_EQ(*flag.read_bool(), false);
  Reader wrong_flag("\"x\\u001b\"");
  EXPECT_EQ(wrong_flag.read_bool().error().to_string(),
            "invalid type: string \"x\\u{1b}\", expected a boolean at line 1 column 9");
  // One wrong element refuses the whole list, although "a" was read before it; the 1 is the
  // seventh byte.
  Reader list("[\"a\", 1]");
  EXPECT_EQ(list.read_string_list().error().to_string(),
            "invalid type: integer `1`, expected a string at line 1 column 7");
}

}  // namespace
}  // namespace brindlex::json
