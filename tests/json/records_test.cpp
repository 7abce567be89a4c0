// Records and tagged unions read through the reader API the way the
// protocol's message readers use it: an envelope read from the stream,
// whose tagged request keeps its members as generic values until the tag
// is known.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/strings.h"
#include "json/from_value.h"
#include "json/reader.h"

namespace brindlex::json {
namespace {

// A ping fills only `token` and `op`, leaving `cols` at 0 and `label` empty, so these values alone
// don't show whether the text held the members.
struct Envelope {
  std::string token;
  std::string op;
  std::uint16_t cols = 0;
  std::optional<std::string> label;
};

// The order here is the order in the fault text: an unknown tag is answered with "expected `ping`
// or `size`".
constexpr std::string_view kinds[] = {"ping", "size"};

// `read_tagged` passes the tag to the callback and returns the other members as one kept value,
// which is then read as the record the tag selects. A fault from the callback carries the place of
// the tag, while a fault in the kept value has no place until the enclosing read adds one.
ReadResult<void> read_request(Reader& reader, Envelope& envelope) {
  auto rest = reader.read_tagged("op", "internally tagged enum Request", [&](std::string_view tag) -> ReadResult<void> {
    if (tag != "ping" && tag != "size") return read_fail(unknown_variant(tag, kinds));
    envelope.op = tag;
    return {};
  });
  if (!rest) return read_fail(rest.error());
  // With no members listed, an object's leftovers are ignored, so `"cols":"ignored"` passes. An
  // array may hold nothing after the tag, so `["ping",5]` fails with length 1.
  if (envelope.op == "ping") return read_record(*rest, "unit variant Request::Ping", {});
  // Array elements are matched by position, so the order of these members matters:
  // `["size",7,"x"]` gives `cols` 7 and `label` "x".
  return read_record(*rest, "struct variant Request::Size",
                     {member("cols", envelope.cols), member("label", envelope.label)});
}

ReadResult<Envelope> read_envelope(std::string_view text) {
  Envelope envelope;
  Reader reader(text);
  auto read = reader.read_record(
      "struct Envelope",
      {stream_member("token", envelope.token, &Reader::read_text),
       StreamMember{"request", Presence::Required, [&](Reader& r) { return read_request(r, envelope); }}});
  // `finish` runs only after a successful read and rejects text left behind the value, such as the
  // `x` in `}}x`. An earlier fault is passed on unchanged.
  if (read) read = reader.finish();
  if (!read) return read_fail(read.error());
  return envelope;
}

// The empty string stands for success, so one comparison can check either outcome.
std::string fault_of(std::string_view text) {
  auto envelope = read_envelope(text);
  return envelope ? "" : envelope.error().to_string();
}

// Faults of meaning found after the request's members were kept are placed
// once the envelope's closing brace has been taken: at the end of a
// single-line envelope.
std::string at_end(std::string_view fault, std::string_view text, std::size_t back = 0) {
  // Columns count from 1, so the size is the column of the last character. `missing_op` is 34
  // characters long and passes `back` as 1, giving 33, the request's own closing brace.
  return cat(fault, " at line 1 column ", text.size() - back);
}

TEST(RecordsTest, ReadsMembersInAnyOrderAndTheArrayForm) {
  auto sized = read_envelope(R"({"token":"t","request":{"op":"size","cols":80}})");
  ASSERT_TRUE(sized) << sized.error().to_string();
  EXPECT_EQ(sized->token, "t");
  EXPECT_EQ(sized->cols, 80);
  EXPECT_EQ(sized->label, std::nullopt);

  // The tag comes last, so `cols`, `label` and `x` must be kept before the reader knows which
  // request they belong to. The null leaves `label` empty, and the unknown `x` is dropped.
  auto swapped =
      read_envelope("{ \"request\" : {\"cols\":1,\"label\":null,\"x\":[{}],\"op\":\"size\"} ,\n\"token\":\"u\" }");
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(swapped->cols, 1);
  EXPECT_EQ(swapped->label, std::nullopt);

  auto array = read_envelope(R"(["t",["size",7,"x"]])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->cols, 7);
  EXPECT_EQ(array->label, "x");

  EXPECT_EQ(fault_of(R"({"token":"t","request":{"op":"ping","cols":"ignored"}})"), "");
}

// Faults met in the stream are placed where the reader stood: the closing quote of the tag `Size`
// is character 35 of its text. Faults in kept members are placed at the end of the envelope
// instead.
TEST(RecordsTest, PlacesEveryFaultAsTheStreamSawIt) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // The space before the last brace tells the two possible places apart: the request closes at
  // column 36 and the envelope at 38, and the fault is expected at 38.
  const std::string missing_cols = R"({"token":"t","request":{"op":"size"} })";
  const std::string missing_op = R"({"token":"t","request":{"cols":1}})";
  const std::string bad_cols = R"({"token":"t","request":{"op":"size","cols":"80"}})";
  const std::string repeated_cols = R"({"token":"t","request":{"op":"size","cols":1,"cols":2}})";
  const std::string ping_array = R"({"token":"t","request":["ping",5]})";
  const std::string short_size = R"({"token":"t","request":["size"]})";
  // Lengths leave out the tag: three elements follow it here, and none in `short_size`.
  const std::string long_size = R"({"token":"t","request":["size",1,null,2]})";
  const Case cases[] = {
      {missing_cols, at_end("missing field `cols`", missing_cols)},
      {missing_op, at_end("missing field `op`", missing_op, 1)},
      {bad_cols, at_end("invalid type: string \"80\", expected u16", bad_cols)},
      {repeated_cols, at_end("duplicate field `cols`", repeated_cols)},
      {ping_array, at_end("invalid length 1, expected 0 elements in sequence", ping_array)},
      {short_size, at_end("invalid length 0, expected struct variant Request::Size with 2 elements", short_size)},
      {long_size, at_end("invalid length 3, expected 2 elements in sequence", long_size)},
      {R"({"token":"t","request":{"op":"Size"}})",
       "unknown variant `Size`, expected `ping` or `size` at line 1 column 35"},
      {R"({"token":"t","request":{"op":0}})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 30"},
      {R"({"token":"t","request":{"op":"ping","op":"ping"}})", "duplicate field `op` at line 1 column 40"},
      {R"({"token":"t","request":[]})", "missing field `op` at line 1 column 25"},
      {R"({"token":"t","request":5})",
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 24"},
      {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"token":"t"})", "missing field `request` at line 1 column 13"},
      {R"({"request":{"op":"ping"}})", "missing field `token` at line 1 column 25"},
      {R"(["t"])", "invalid length 1, expected struct Envelope with 2 elements at line 1 column 5"},
      {R"(["t",["ping"],1])", "trailing characters at line 1 column 15"},
      {R"(["t",["ping"],])", "trailing comma at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {R"({"token":"t","request":{"op":"ping"}}x)", "trailing characters at line 1 column 38"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
}

TEST(RecordsTest, SkipsUnknownStreamMembersOfAnyDepth) {
  // The opening brace is left out because each text below puts `{"x":` and its value in front, so
  // the unknown member is met first.
  const std::string request = R"("token":"t","request":{"op":"ping"}})";
  // A skipped stream member is not held to the nesting limit that kept members have, so this depth
  // must pass.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(fault_of("{\"x\":" + deep + "," + request), "");
  // The five characters of `{"x":` and 100000 brackets put the end of the text at column 100005.
  EXPECT_EQ(fault_of("{\"x\":" + std::string(100000, '[')), "EOF while parsing a list at line 1 column 100005");
  // Skipping still checks the grammar: the bracket after the comma in `[1,]` is character 9.
  EXPECT_EQ(fault_of("{\"x\":[1,]," + request), "expected value at line 1 column 9");
}

TEST(RecordsTest, CountsNestingAcrossTheWholeDocument) {
  // Envelope and request are two levels; a kept member may add 125 more.
  const auto with_member = [](int depth) {
    return R"({"token":"t","request":{"op":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_EQ(fault_of(with_member(125)), "");
  // The text before the brackets is 40 characters long, so column 166 is the 126th bracket, which
  // would open level 128.
  EXPECT_EQ(fault_of(with_member(126)), "recursion limit exceeded at line 1 column 166");
}

// With no envelope around it the union itself takes one level, so 126 more fit. The text before
// the brackets is 17 characters long, which puts the 127th bracket at column 144.
TEST(RecordsTest, LimitsTheKeptMembersOfATopLevelUnion) {
  const auto read = [](int depth) {
    const std::string text = R"({"type":"ok","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    Reader reader(text);
    auto rest = reader.read_tagged("type", "internally tagged enum Response",
                                   [](std::string_view) { return ReadResult<void>(); });
    return rest ? "" : rest.error().to_string();
  };
  EXPECT_EQ(read(126), "");
  EXPECT_EQ(read(127), "recursion limit exceeded at line 1 column 144");
}

TEST(RecordsTest, ReadsKeptValuesWithoutPlaces) {
  // The calls below share these two variables, and a failed read may leave something in them, so
  // they are checked only after the last, successful call.
  std::uint16_t cols = 0;
  std::optional<std::string> label;
  const auto read_size = [&](const Value& value) {
    auto read = read_record(value, "struct variant Request::Size", {member("cols", cols), member("label", label)});
    return read ? "" : read.error().to_string();
  };
  EXPECT_EQ(read_size(Value(Array{Value(std::uint64_t{9})})),
            "invalid length 1, expected struct variant Request::Size with 2 elements");
  EXPECT_EQ(read_size(Value(Array{Value(std::uint64_t{9}), Value(), Value()})),
            "invalid length 3, expected 2 elements in sequence");
  // An integer outside the range of u16 is an invalid value, whereas the 80.0 checked next is an
  // invalid type although it is a whole number.
  EXPECT_EQ(read_size(Value(Object{{"cols", Value(std::int64_t{-1})}})), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_size(Value(Object{{"cols", Value(80.0)}})), "invalid type: floating point `80.0`, expected u16");
  EXPECT_EQ(read_size(Value(Object{{"label", Value(true)}, {"cols", Value(std::uint64_t{1})}})),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_size(Value(std::string("x"))), "invalid type: string \"x\", expected struct variant Request::Size");
  EXPECT_EQ(read_size(Value(Object{{"label", Value(std::string("a"))}, {"cols", Value(std::uint64_t{3})}})), "");
  EXPECT_EQ(cols, 3);
  EXPECT_EQ(label, "a");
}

// A map accepts a repeated key, so the second `A` replaces "1" with "2", while a repeated member
// of a record is a fault.
TEST(RecordsTest, ReadsMapsWithTheLaterValueWinning) {
  using Map = std::map<std::string, std::string>;
  auto env = as<Map>(
      Value(Object{{"A", Value(std::string("1"))}, {"B", Value(std::string("x"))}, {"A", Value(std::string("2"))}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (Map{{"A", "2"}, {"B", "x"}}));
  // Unlike a record, a map has no array form, not even an empty one.
  EXPECT_EQ(as<Map>(Value(Array{})).error().to_string(), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace brindlex::json
