/*
 * Checks how a registration becomes the text of its file and is read back. Writing gives one
 * fixed, indented layout, compared byte for byte, and fails on a socket path that is not UTF-8.
 * Reading is more lenient: white space, unknown members, missing features and a plain array in
 * member order are accepted. Other texts are refused with an exact message and the line and column
 * reached.
 */
#include "protocol/registration.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// The protocol member comes from protocol_version, yet sample_text spells it as 7. The two agree
// only while the constant is 7; another value needs the text, and the search for "7," further
// down, changed with it.
Registration sample() {
  return Registration{"0123456789abcdef0123456789abcdef", 4242,      protocol_version, "/tmp/brindlex-pty-1000/ab.sock",
                      "fedcba9876543210fedcba9876543210", {"rename"}};
}

const char sample_text[] =
    "{\n"
    "  \"instance_id\": \"0123456789abcdef0123456789abcdef\",\n"
    "  \"pid\": 4242,\n"
    "  \"protocol\": 7,\n"
    "  \"socket\": \"/tmp/brindlex-pty-1000/ab.sock\",\n"
    "  \"token\": \"fedcba9876543210fedcba9876543210\",\n"
    "  \"features\": [\n"
    "    \"rename\"\n"
    "  ]\n"
    "}";

// An accepted text gives the empty string, so an expected "" means that reading must succeed.
std::string fault_of(std::string_view text) {
  auto registration = deserialize_registration(text);
  return registration ? "" : registration.error().to_string();
}

TEST(RegistrationTest, WritesThePrettyFileTextAndReadsItBack) {
  EXPECT_EQ(serialize_registration(sample()).value(), sample_text);
  EXPECT_EQ(deserialize_registration(sample_text).value(), sample());

  Registration bare = sample();
  bare.features.clear();
  const std::string text = serialize_registration(bare).value();
  // An empty list is still written, as [] on one line, not left out.
  EXPECT_NE(text.find("\"features\": []\n}"), std::string::npos) << text;
  EXPECT_EQ(deserialize_registration(text).value(), bare);
}

TEST(RegistrationTest, RefusesASocketPathThatIsNotUtf8) {
  Registration registration = sample();
  // 0xc3 opens a two-byte UTF-8 character, and nothing follows it.
  registration.socket = "/tmp/\xc3";
  auto text = serialize_registration(registration);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(RegistrationTest, ReadsMissingFeaturesAsEmptyAndSkipsUnknownMembers) {
  const std::string base = R"("instance_id":"i","pid":1,"protocol":7,"socket":"/s","token":"t")";
  auto bare = deserialize_registration("{" + base + "}");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE(bare->features.empty());
  // An unknown member is skipped even with 100000 nested brackets; a reader that recursed once per
  // bracket could run out of stack.
  EXPECT_EQ(fault_of("\r\n {\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," + base + "} \n"), "");
  // The array form takes the members in order, and the sixth, features, may be left out. Four
  // elements are refused in the next test.
  EXPECT_EQ(fault_of(R"(["i",1,7,"/s","t"])"), "");
  EXPECT_EQ(deserialize_registration(R"(["i",1,7,"/s","t",["a","b"]])").value().features,
            (std::vector<std::string>{"a", "b"}));
}

TEST(RegistrationTest, RefusesFaultsWithTheirPlaceInTheFile) {
  const std::string base = R"("instance_id":"i","pid":1,"protocol":7,"socket":"/s","token":"t")";
  std::string float_protocol = sample_text;
  // Finds the protocol line, the first place where a comma follows a 7. A floating-point form is
  // refused although its value is whole; column 17 is the last character of 7.0.
  float_protocol.replace(float_protocol.find("7,"), 1, "7.0");
  // A scalar of the wrong type is placed at its last character, but an array just before its
  // opening bracket: in {"socket":["/s"]} the bracket is column 11 and the fault names 10. The
  // base text has 64 characters, so with its braces it ends at column 66 and the trailing x is
  // column 67.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {float_protocol, "invalid type: floating point `7.0`, expected u32 at line 4 column 17"},
      {"{" + base + ",\"features\":null}", "invalid type: null, expected a sequence at line 1 column 81"},
      {"{" + base + ",\"features\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 79"},
      {"{" + base + "}x", "trailing characters at line 1 column 67"},
      {"{" + base + ",\"pid\":2}", "duplicate field `pid` at line 1 column 71"},
      {R"({"instance_id":"i","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"instance_id":"i","pid":1})", "missing field `protocol` at line 1 column 27"},
      {R"({"socket":["/s"]})", "invalid type: sequence, expected path string at line 1 column 10"},
      {R"(["i",1,7,"/s"])", "invalid length 4, expected struct Registration with 6 elements at line 1 column 14"},
      {R"(["i",1,7,"/s","t",[],0])", "trailing characters at line 1 column 22"},
      {"[]", "invalid length 0, expected struct Registration with 6 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Registration at line 1 column 1"},
      {"{\"x\":" + std::string(100000, '['), "EOF while parsing a list at line 1 column 100005"},
      {"{\"features\":" + std::string(2, '['), "invalid type: sequence, expected a string at line 1 column 13"},
  };
  // The shown text is cut to 80 characters, since one case is 100005 long.
  for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text.substr(0, 80);
}

}  // namespace
}  // namespace brindlex
