/*
 * Pins the JSON wire format of the response messages from both directions, with literal texts as
 * the reference. Writing goes through written(), reading through deserialize_response(), and
 * fault_of() turns a read into one string so that refusals can be compared in tables.
 * small_terminal() and small_terminal_json are two forms of the same record and must change
 * together, because the write, read and debug tables build on them. A last pair of tests sends one
 * sample of each variant through both directions and pins the debug rendering.
 */
#include "protocol/response.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/base64.h"
#include "protocol/message_samples.h"

namespace brindlex {
namespace {

using namespace responses;

// Members not set here keep their defaults, which the JSON below shows as null for pid, user_title
// and foreground_process, a running lifecycle and both output offsets at 0. A changed default in
// TerminalInfo therefore shows up as a text mismatch in these tests.
TerminalInfo small_terminal() {
  TerminalInfo info;
  info.id = 7;
  info.title = "sh";
  info.group_id = "g";
  info.command = {"sh"};
  info.cwd = "/";
  info.cols = 80;
  info.rows = 24;
  return info;
}

// The text is spliced into larger expected messages, so it must match byte for byte, member order
// included, and carry no whitespace between the members.
const std::string small_terminal_json =
    R"({"id":7,"pid":null,"title":"sh","user_title":null,"foreground_process":null,"group_id":"g",)"
    R"("command":["sh"],"cwd":"/","cols":80,"rows":24,"lifecycle":{"status":"running"},"output_head":0,)"
    R"("output_tail":0})";

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. After
// a failed write the caller gets whatever the text holds and its own comparison fails as well. The
// streamed error is evaluated just when the check fails, so done.error() is not touched on
// success.
std::string written(const Response& response) {
  std::string text;
  Result<void> done = serialize_response(response, text);
  EXPECT_TRUE(done) << done.error().to_string();
  return text;
}

// A payload that is accepted against expectation yields "read as " and its debug form, which
// equals none of the expected messages. The failing comparison then shows what the reader made of
// the payload.
std::string fault_of(std::string_view payload) {
  Result<Response> read = deserialize_response(payload);
  return read ? "read as " + debug_response(*read) : read.error().to_string();
}

TEST(ResponseTest, WritesTheExactCompactTexts) {
  // Comparing whole strings fixes the member order and the escaping as well as the values. The two
  // Exited rows keep a missing exit code (null) apart from the code 0, and empty lists are written
  // as [] instead of being left out.
  const std::pair<Response, std::string> cases[] = {
      {Owned{}, R"({"type":"owned"})"},
      {Ok{}, R"({"type":"ok"})"},
      {Exited{std::nullopt, 4096}, R"({"type":"exited","exit_code":null,"final_offset":4096})"},
      {Exited{0, 4096}, R"({"type":"exited","exit_code":0,"final_offset":4096})"},
      {ControllerChanged{std::nullopt, 3}, R"({"type":"controller_changed","attachment_id":null,"generation":3})"},
      {Replay{0, 0, 5, false, "aGVsbG8="},
       R"({"type":"replay","requested_offset":0,"available_offset":0,"end_offset":5,"truncated":false,)"
       R"("data_base64":"aGVsbG8="})"},
      {Terminals{}, R"({"type":"terminals","terminals":[]})"},
      {responses::Error{"terminal 7 not found"}, R"({"type":"error","message":"terminal 7 not found"})"},
      {Pong{"abc", 4242, 7, {"rename"}},
       R"({"type":"pong","instance_id":"abc","pid":4242,"protocol":7,"features":["rename"]})"},
      {Pong{"abc", 1, 7, {}}, R"({"type":"pong","instance_id":"abc","pid":1,"protocol":7,"features":[]})"},
      {Handoff{"t", 1700000000000}, R"({"type":"handoff","ticket":"t","expires_at":1700000000000})"},
      {Created{small_terminal()}, R"({"type":"created","terminal":)" + small_terminal_json + "}"},
      {Terminals{{small_terminal(), small_terminal()}},
       R"({"type":"terminals","terminals":[)" + small_terminal_json + "," + small_terminal_json + "]}"},
      {Attached{small_terminal(), Role::Controller, 3, 0, 5, 10, true, "aGVsbG8="},
       R"({"type":"attached","terminal":)" + small_terminal_json +
           R"(,"role":"controller","generation":3,"requested_offset":0,"available_offset":5,"end_offset":10,)"
           R"("truncated":true,"replay_base64":"aGVsbG8="})"},
      {Snapshot{small_terminal(), "a\nb", "", 1, 2},
       R"({"type":"snapshot","terminal":)" + small_terminal_json +
           R"(,"text":"a\nb","checkpoint_base64":"","cursor_x":1,"cursor_y":2})"},
      {Rows{small_terminal(), {"a", ""}, 0, 65535},
       R"({"type":"rows","terminal":)" + small_terminal_json + R"(,"lines":["a",""],"cursor_x":0,"cursor_y":65535})"},
      {Resized{120, 40, 2, "eA=="},
       R"({"type":"resized","cols":120,"rows":40,"generation":2,"checkpoint_base64":"eA=="})"},
      {TitleChanged{"vim \"a\"\n"}, R"({"type":"title_changed","title":"vim \"a\"\n"})"},
      {ForegroundProcessChanged{std::nullopt}, R"({"type":"foreground_process_changed","process":null})"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(written(response), text);
}

// What the actor lets a resized event carry fits a frame with the largest
// numbers; every byte of the reserve but what they take is slack.
TEST(ResponseTest, TheLargestResizedEventFitsAFrame) {
  // The value of the filler byte does not matter, since base64 makes 4 characters of every 3 bytes
  // whatever they hold. What counts is the length, which is the largest the limit allows.
  const std::string checkpoint(max_resized_checkpoint, '\x1b');
  // These are the numbers with the most digits: 65535 takes five characters and UINT64_MAX takes
  // twenty. Smaller values can just make the text shorter.
  const std::string text = written(Resized{65535, 65535, UINT64_MAX, base64_encode(checkpoint)});
  EXPECT_LE(text.size(), std::size_t{max_frame_payload});
  // Guards the opposite mistake to the check above. A checkpoint limit set far too low would still
  // fit the frame, but it would leave room for a whole further reserve, and then this sum would
  // not pass the frame limit.
  EXPECT_GT(text.size() + resized_json_reserve, std::size_t{max_frame_payload}) << "the reserve is a small one";
}

TEST(ResponseTest, RefusesTerminalWhoseCwdIsNotUtf8AndLeavesTheTextAlone) {
  TerminalInfo broken = small_terminal();
  // The byte C3 opens a two-byte UTF-8 sequence, and "(" (28 in hexadecimal) is no continuation
  // byte, so the sequence is broken in the middle of the path. The escape ends at "(" because that
  // is no hexadecimal digit.
  broken.cwd = "/tmp/\xc3(";
  // The bad path sits at different depths. In Terminals a valid terminal comes first, so the
  // failure appears after part of the message could already have been produced.
  for (const Response& response : {Response(Created{broken}), Response(Terminals{{small_terminal(), broken}}),
                                   Response(Attached{broken, Role::Observer, 0, 0, 0, 0, false, ""})}) {
    // The text starts non-empty so that both a cleared string and a half-written message would be
    // noticed after the failure.
    std::string text = "kept";
    Result<void> done = serialize_response(response, text);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(text, "kept");
  }
}

// The accepted forms are wider than what the writer produces: members in another order, unknown
// members, whitespace between tokens, and an array that holds the tag followed by the members in
// order. Optional members may be absent, as exit_code is in {"final_offset":7,"type":"exited"},
// which reads as no code. In the array form their place must still be filled, hence
// ["exited",null,7], while the trailing features list of pong may be left off.
TEST(ResponseTest, ReadsTheFormsReadersAccept) {
  // With the object around them the 126 arrays make 127 levels, the deepest nesting that is read.
  // The refusal table below uses 127 arrays, which makes 128 levels and fails. The value belongs
  // to an unknown member, so the limit holds for skipped values too.
  const std::string nested_126 = std::string(126, '[') + std::string(126, ']');
  const std::pair<std::string, Response> cases[] = {
      {R"({"type":"ok"})", Ok{}},
      {R"({"extra":1,"type":"ok"})", Ok{}},
      {" \r\n\t{ \"type\" : \"ok\" }\n ", Ok{}},
      {R"(["ok"])", Ok{}},
      {R"({"type":"ok","x":)" + nested_126 + "}", Ok{}},
      {R"({"final_offset":7,"type":"exited"})", Exited{std::nullopt, 7}},
      {R"({"type":"exited","exit_code":null,"final_offset":7})", Exited{std::nullopt, 7}},
      {R"(["exited",null,7])", Exited{std::nullopt, 7}},
      {R"(["exited",4294967295,7])", Exited{4294967295u, 7}},
      {R"({"type":"pong","instance_id":"a","pid":1,"protocol":7})", Pong{"a", 1, 7, {}}},
      {R"(["pong","a",1,7])", Pong{"a", 1, 7, {}}},
      {R"(["pong","a",1,7,["rename"]])", Pong{"a", 1, 7, {"rename"}}},
      {R"({"type":"error","message":"a","generation":"x"})", responses::Error{"a"}},
      {R"(["handoff","x",5])", Handoff{"x", 5}},
      {R"({"type":"controller_changed","generation":3})", ControllerChanged{std::nullopt, 3}},
      {R"({"type":"foreground_process_changed"})", ForegroundProcessChanged{std::nullopt}},
      {R"({"type":"created","terminal":)" + small_terminal_json + "}", Created{small_terminal()}},
      {R"({"terminals":[],"type":"terminals"})", Terminals{}},
      {R"({"type":"attached","terminal":)" + small_terminal_json +
           R"(,"role":{"controller":{}},"generation":3,"requested_offset":0,"available_offset":5,"end_offset":10,)"
           R"("truncated":true,"replay_base64":""})",
       Attached{small_terminal(), Role::Controller, 3, 0, 5, 10, true, ""}},
  };
  for (const auto& [text, response] : cases) {
    Result<Response> read = deserialize_response(text);
    // ASSERT ends the test at the first text that is refused, because the next line dereferences
    // the result.
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, response) << text;
  }
}

// Columns count from 1 and point at the last character consumed. In {"type":"OK"} the tag value
// fills columns 9 to 12, so an unknown variant is reported at 12. In the nesting case 17
// characters come before the brackets, and the 127th bracket, at column 17 + 127 = 144, is the one
// refused.
TEST(ResponseTest, RefusesBadResponsesPlacingOnlyFaultsOfTheTextAndTag) {
  // The message for an unknown tag lists the accepted tags in this order, so a new response kind
  // has to be added here at the right place.
  const std::string all_types =
      "`owned`, `handoff`, `pong`, `created`, `terminals`, `ok`, `snapshot`, `rows`, `replay`, `attached`, "
      "`resized`, `exited`, `controller_changed`, `title_changed`, `foreground_process_changed`, `error`";
  const std::pair<std::string, std::string> cases[] = {
      // Faults of the text and of the tag, with their place.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\x01", "expected value at line 1 column 1"},
      {R"({"type":"OK"})", "unknown variant `OK`, expected one of " + all_types + " at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Response at line 1 column 1"},
      {R"("ok")", R"(invalid type: string "ok", expected internally tagged enum Response at line 1 column 4)"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"message":"a"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"error","type":"ok","message":"a"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"type":"ok",})", "trailing comma at line 1 column 14"},
      {R"({"type":"ok")", "EOF while parsing an object at line 1 column 12"},
      {R"({"type":"ok"}x)", "trailing characters at line 1 column 14"},
      {"{\"type\":\"ok\"}\n\n  x", "trailing characters at line 3 column 3"},
      {R"({"type":"ok","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 144"},
      // Faults of the members, without a place, and before any trailing text.
      {R"({"type":"exited","exit_code":3})", "missing field `final_offset`"},
      {R"({"type":"exited"}x)", "missing field `final_offset`"},
      {R"({"type":"pong","instance_id":"a","pid":1,"protocol":7,"features":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"snapshot"})", "missing field `terminal`"},
      {R"({"type":"error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"(["handoff","x"])", "invalid length 1, expected struct variant Response::Handoff with 2 elements"},
      {R"(["handoff","x",5,6])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["ok",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["exited",7])", "invalid length 1, expected struct variant Response::Exited with 2 elements"},
      {R"(["title_changed"])", "invalid length 0, expected struct variant Response::TitleChanged with 1 element"},
      {R"(["title_changed","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["pong","a",1])", "invalid length 2, expected struct variant Response::Pong with 4 elements"},
      {R"(["pong","a",1,7,[],5])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"resized","cols":65536,"rows":24,"generation":1,"checkpoint_base64":""})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"resized","cols":80.0,"rows":24,"generation":1,"checkpoint_base64":""})",
       "invalid type: floating point `80.0`, expected u16"},
      {R"({"type":"resized","cols":-1,"rows":24,"generation":1,"checkpoint_base64":""})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"exited","exit_code":4294967296,"final_offset":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"replay","truncated":"no"})", R"(invalid type: string "no", expected a boolean)"},
      {R"({"type":"title_changed","title":null})", "invalid type: null, expected a string"},
      {R"({"type":"terminals","terminals":[5]})", "invalid type: integer `5`, expected struct TerminalInfo"},
      {R"({"type":"terminals","terminals":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"created","terminal":{"id":7}})", "missing field `title`"},
      {R"({"type":"attached","role":"Observer"})", "unknown variant `Observer`, expected `controller` or `observer`"},
      {R"({"type":"attached","role":1})", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(fault_of(payload), message) << payload;
}

// Nesting of 200000 levels would exhaust the stack of a reader that recursed without a limit. The
// other inputs are an unterminated string of 1048576 characters and the same amount of blanks with
// no value after them.
TEST(ResponseTest, LongAndDeepInputsFailWithoutHarm) {
  const std::string inputs[] = {
      std::string(200000, '['),
      R"({"type":"ok","x":)" + std::string(200000, '{'),
      R"({"type":"error","message":")" + std::string(1 << 20, 'a'),
      std::string(1 << 20, ' '),
  };
  for (const std::string& input : inputs) EXPECT_FALSE(deserialize_response(input));
  // The same length in a properly closed string is read in full. This shows that the inputs above
  // fail for their form and not for their size.
  const std::string long_message(1 << 20, 'a');
  Result<Response> read = deserialize_response(R"({"type":"error","message":")" + long_message + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, Response(responses::Error{long_message}));
}

TEST(ResponseTest, EveryKindReadsBackEqual) {
  const std::vector<Response> samples = testing::sample_responses();
  // Equal counts here, together with the index check in the loop, mean one sample for each
  // alternative of the variant, in declaration order. A kind added to Response without a sample
  // fails at this line.
  ASSERT_EQ(samples.size(), std::variant_size_v<Response>);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].index(), i);
    const std::string text = written(samples[i]);
    // rfind with position 0 can match just at the start, so this tests a prefix: the tag has to be
    // the first member. The closing quote is part of the prefix, which keeps a tag from matching a
    // longer one that begins the same way.
    EXPECT_EQ(text.rfind(R"({"type":")" + std::string(response_type(samples[i])) + "\"", 0), 0u) << text;
    Result<Response> read = deserialize_response(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, samples[i]) << text;
  }
}

TEST(ResponseTest, ShowsDebugTexts) {
  const std::pair<Response, std::string> cases[] = {
      {Owned{}, "Owned"},
      {Ok{}, "Ok"},
      {Exited{0, 4096}, "Exited { exit_code: Some(0), final_offset: 4096 }"},
      {Exited{std::nullopt, 4096}, "Exited { exit_code: None, final_offset: 4096 }"},
      {ControllerChanged{std::nullopt, 3}, "ControllerChanged { attachment_id: None, generation: 3 }"},
      {ControllerChanged{"a1", 3}, R"(ControllerChanged { attachment_id: Some("a1"), generation: 3 })"},
      {Terminals{}, "Terminals { terminals: [] }"},
      {Replay{0, 0, 5, false, "aGVsbG8="},
       R"(Replay { requested_offset: 0, available_offset: 0, end_offset: 5, truncated: false, data_base64: "aGVsbG8=" })"},
      {responses::Error{"terminal 7 not found"}, R"(Error { message: "terminal 7 not found" })"},
      {TitleChanged{"vim \"a\"\n"}, R"(TitleChanged { title: "vim \"a\"\n" })"},
      {TitleChanged{"\x1b]0;x\x07"}, R"(TitleChanged { title: "\u{1b}]0;x\u{7}" })"},
      {ForegroundProcessChanged{"vim"}, R"(ForegroundProcessChanged { process: Some("vim") })"},
      {Pong{"abc", 1, 7, {"rename", "x"}},
       R"(Pong { instance_id: "abc", pid: 1, protocol: 7, features: ["rename", "x"] })"},
      {Rows{small_terminal(), {"a"}, 0, 1},
       "Rows { terminal: " + debug_terminal_info(small_terminal()) + R"(, lines: ["a"], cursor_x: 0, cursor_y: 1 })"},
      {Attached{small_terminal(), Role::Observer, 1, 2, 3, 4, true, ""},
       "Attached { terminal: " + debug_terminal_info(small_terminal()) +
           R"(, role: Observer, generation: 1, requested_offset: 2, available_offset: 3, end_offset: 4, )"
           R"(truncated: true, replay_base64: "" })"},
      {Terminals{{small_terminal(), small_terminal()}}, "Terminals { terminals: [" +
                                                            debug_terminal_info(small_terminal()) + ", " +
                                                            debug_terminal_info(small_terminal()) + "] }"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(debug_response(response), text);
}

}  // namespace
}  // namespace brindlex
