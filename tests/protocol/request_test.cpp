/*
 * Checks the conversion between requests and the JSON envelope that carries them with a token.
 * Helpers wrap a request text in a fixed envelope or strip that envelope off, so most tables hold
 * just the request part. Writing has one exact compact form; reading also takes members in other
 * orders, arrays, omitted optional members and unknown names. Refusals are compared with their
 * whole message, including the line and column. The shared samples tie the order of the Request
 * alternatives to the op names.
 */
#include "protocol/request.h"

#include <gtest/gtest.h>

#include "protocol/message_samples.h"

namespace brindlex {
namespace {

using namespace requests;

// Its length, 23, is added to a place inside a request to get the column in the envelope. The
// reading test also expects the token t from here.
const std::string envelope_prefix = R"({"token":"t","request":)";

// A single brace closes the envelope, so it ends one column after the request does.
std::string in_envelope(std::string_view request) { return envelope_prefix + std::string(request) + "}"; }

std::string written(const Request& request) {
  std::string text;
  Result<void> done = serialize_envelope(Envelope{"t", request}, text);
  EXPECT_TRUE(done) << done.error().to_string();
  const std::string suffix = "}";
  // Guards the subtraction below: for a text shorter than the prefix and the brace, the unsigned
  // length would wrap and substr could throw. ADD_FAILURE records the fault without returning, so
  // the whole text can still go back to the caller.
  if (text.size() < envelope_prefix.size() + 1 || text.compare(0, envelope_prefix.size(), envelope_prefix) != 0) {
    ADD_FAILURE() << text;
    return text;
  }
  // With {"op":"ping"} the envelope has 37 characters: 23 are skipped and 37 - 23 - 1 = 13 are
  // kept.
  return text.substr(envelope_prefix.size(), text.size() - envelope_prefix.size() - suffix.size());
}

std::string fault_of(std::string_view payload) {
  Result<Envelope> read = deserialize_envelope(payload);
  // A text accepted by mistake comes back as "read as" and the request, so the failed comparison
  // shows what was understood.
  return read ? "read as " + debug_request(read->request) : read.error().to_string();
}

TEST(RequestTest, WritesTheExactCompactTexts) {
  const std::pair<Request, std::string> cases[] = {
      {Ping{}, R"({"op":"ping"})"},
      {List{}, R"({"op":"list"})"},
      {PrepareHandoff{}, R"({"op":"prepare_handoff"})"},
      {Shutdown{}, R"({"op":"shutdown"})"},
      {Write{7, std::nullopt, "aGk="}, R"({"op":"write","id":7,"attachment_id":null,"data_base64":"aGk="})"},
      {ReadRows{7, std::nullopt}, R"({"op":"read_rows","id":7,"rows":null})"},
      {Rename{7, std::nullopt}, R"({"op":"rename","id":7,"title":null})"},
      {Resize{7, "a1", 120, 40}, R"({"op":"resize","id":7,"attachment_id":"a1","cols":120,"rows":40})"},
      {Create{"/bin/sh", {"-l"}, "/home/u", "sh", "build", {}, 100, 30},
       R"({"op":"create","program":"/bin/sh","args":["-l"],"cwd":"/home/u","title":"sh","group_id":"build",)"
       R"("env":{},"cols":100,"rows":30})"},
      {Create{"/bin/sh", {}, "/", "sh", "", {{"LANG", "C.UTF-8"}}, 1, 1},
       R"({"op":"create","program":"/bin/sh","args":[],"cwd":"/","title":"sh","group_id":"",)"
       R"("env":{"LANG":"C.UTF-8"},"cols":1,"rows":1})"},
      {Subscribe{7, 0, "a1", Role::Observer, false},
       R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":"observer","takeover":false})"},
      {Subscribe{18446744073709551615u, 1, "a1", Role::Controller, true},
       R"({"op":"subscribe","id":18446744073709551615,"offset":1,"attachment_id":"a1","role":"controller",)"
       R"("takeover":true})"},
      {Own{"abc", std::nullopt}, R"({"op":"own","instance_id":"abc","ticket":null})"},
      {Input{7, "a1", 80, 24, "aGk="},
       R"({"op":"input","id":7,"attachment_id":"a1","cols":80,"rows":24,"data_base64":"aGk="})"},
      {Rename{7, "\"\\\t\x1b\xc3\xa9/\x7f"},
       "{\"op\":\"rename\",\"id\":7,\"title\":\"\\\"\\\\\\t\\u001b\xc3\xa9/\x7f\"}"},
  };
  for (const auto& [request, text] : cases) EXPECT_EQ(written(request), text);

  // The other cases see the request alone; this one pins the full text, with the token ahead of
  // the request.
  std::string envelope;
  ASSERT_TRUE(serialize_envelope(Envelope{"0123abcd", List{}}, envelope));
  EXPECT_EQ(envelope, R"({"token":"0123abcd","request":{"op":"list"}})");
}

TEST(RequestTest, RefusesCwdThatIsNotUtf8AndLeavesTheTextAlone) {
  // The string is filled beforehand to show that a failed call leaves it alone. The program comes
  // before cwd in the output, so writing straight into the caller's string would leave half a
  // message in it.
  std::string text = "kept";
  Result<void> done = serialize_envelope(Envelope{"t", Create{"/bin/sh", {}, "/home/\xff", "", "", {}, 80, 24}}, text);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(text, "kept");
}

TEST(RequestTest, ReadsTheFormsReadersAccept) {
  // The op may stand anywhere among the members, or first in an array. Optional members may be
  // missing or null, and a role may be a map with one key whose value is null or {}. Of two equal
  // env names the later value wins, so A ends as 2. The data "!!" is accepted, since base64 is not
  // decoded at this step.
  const std::pair<std::string, Request> cases[] = {
      {R"({"op":"ping"})", Ping{}},
      {R"({"id":5,"op":"ping"})", Ping{}},
      {R"(["ping"])", Ping{}},
      {R"(["shutdown"])", Shutdown{}},
      {R"({"op":"write","id":7,"data_base64":"aGk="})", Write{7, std::nullopt, "aGk="}},
      {R"({"op":"write","id":7,"attachment_id":null,"data_base64":"aGk="})", Write{7, std::nullopt, "aGk="}},
      {R"(["write",7,null,"aGk="])", Write{7, std::nullopt, "aGk="}},
      {R"({"data_base64":"!!","op":"write","attachment_id":"a1","id":7})", Write{7, "a1", "!!"}},
      {R"({"op":"read_rows","id":7})", ReadRows{7, std::nullopt}},
      {R"({"op":"read_rows","id":7,"rows":65535})", ReadRows{7, 65535}},
      {R"({"op":"rename","id":7,"title":""})", Rename{7, ""}},
      {R"({"op":"create","program":"p","args":[],"cwd":"/","title":"","group_id":"","env":{"A":"1","A":"2"},)"
       R"("cols":0,"rows":0})",
       Create{"p", {}, "/", "", "", {{"A", "2"}}, 0, 0}},
      {R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":{"controller":null},"takeover":true})",
       Subscribe{7, 0, "a1", Role::Controller, true}},
      {R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":{"observer":{}},"takeover":false})",
       Subscribe{7, 0, "a1", Role::Observer, false}},
      // Members of other kinds and unknown ones are skipped unchecked.
      {R"({"op":"snapshot","id":7,"cols":"wide","takeover":null,"x":[1,{"y":null}]})", Snapshot{7}},
      {R"({"id":7,"op":"terminate"})", Terminate{7}},
      {R"(["replay",7,0])", Replay{7, 0}},
      {"{ \"op\" :\t\"own\" ,\r\n \"instance_id\" : \"i\" }", Own{"i", std::nullopt}},
  };
  for (const auto& [text, request] : cases) {
    Result<Envelope> read = deserialize_envelope(in_envelope(text));
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(read->request, request) << text;
    EXPECT_EQ(read->token, "t");
  }
}

TEST(RequestTest, ReadsEnvelopesInEveryAcceptedForm) {
  // The one envelope that all the texts below must give: members swapped, white space between
  // tokens and at the end, unknown members skipped, and an array of token and request.
  const Envelope ping{"tok", Ping{}};
  const std::string cases[] = {
      R"({"token":"tok","request":{"op":"ping"}})",
      " {\n  \"request\" : { \"op\" : \"ping\" } ,\n  \"token\" : \"tok\"\n}\n\t ",
      R"({"token":"tok","trace":[1,2],"request":{"op":"ping"}})",
      R"(["tok",{"op":"ping"}])",
      // The value of an unknown envelope member is skipped without a nesting limit.
      R"({"token":"tok","deep":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"request":["ping"]})",
  };
  for (const std::string& text : cases) {
    Result<Envelope> read = deserialize_envelope(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, ping) << text;
  }
}

// In the request texts below, "|" marks the place that the fault names and
// "$" stands for the end of the envelope (column n of an n-byte envelope).
TEST(RequestTest, RefusesBadRequestsWithTheirPlaceInTheEnvelope) {
  // Listed in the order of the Request alternatives. Adding an op changes this text, and with it
  // each unknown-variant message.
  const std::string all_ops =
      "`ping`, `own`, `prepare_handoff`, `create`, `list`, `write`, `resize`, `control`, `input`, `snapshot`, "
      "`read_rows`, `rename`, `replay`, `subscribe`, `terminate`, `shutdown`";
  // Bad syntax, a request of the wrong type and faults in op are placed where the reader meets
  // them. Faults in the other members are placed at the end of the envelope, wherever the bad
  // value stands. 18446744073709551616 is one more than a u64 holds, so it is taken as floating
  // point and refused by type, while 70000 for a u16 is refused by value. Arrays are stricter than
  // objects: ["read_rows",7] is too short, though an object may leave rows out.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"Ping"|})", "unknown variant `Ping`, expected one of " + all_ops},
      {R"({"id":7,"op":"nope"|,"x":1})", "unknown variant `nope`, expected one of " + all_ops},
      {R"({"op":0|})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"op":|["ping"]})", "invalid type: sequence, expected variant identifier"},
      {R"([null|])", "invalid type: null, expected variant identifier"},
      {R"({}|)", "missing field `op`"},
      {R"([]|)", "missing field `op`"},
      {R"({"id":7}|)", "missing field `op`"},
      {R"({"op":"list","op"|:"list"})", "duplicate field `op`"},
      {R"(5|)", "invalid type: integer `5`, expected internally tagged enum Request"},
      {R"("ping"|)", R"(invalid type: string "ping", expected internally tagged enum Request)"},
      {R"(["ping",5]$)", "invalid length 1, expected 0 elements in sequence"},
      {R"({"op":"write","id":7,"attachment_id":"a1"}$)", "missing field `data_base64`"},
      {R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":"observer"}$)", "missing field `takeover`"},
      {R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":"observer","takeover":null}$)",
       "invalid type: null, expected a boolean"},
      {R"({"op":"subscribe","id":7,"offset":0,"attachment_id":"a1","role":"observer","takeover":1}$)",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"control","id":7,"attachment_id":null,"cols":80,"rows":24}$)", "invalid type: null, expected a string"},
      {R"({"op":"read_rows","id":7,"rows":70000}$)", "invalid value: integer `70000`, expected u16"},
      {R"({"op":"resize","id":7,"attachment_id":null,"cols":80.0,"rows":24}$)",
       "invalid type: floating point `80.0`, expected u16"},
      {R"({"op":"resize","id":7,"attachment_id":null,"cols":-1,"rows":24}$)",
       "invalid value: integer `-1`, expected u16"},
      {R"({"op":"replay","id":7,"offset":18446744073709551616}$)",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"op":"create","program":"p","args":[],"cwd":"/","title":"","group_id":"","cols":1,"rows":1}$)",
       "missing field `env`"},
      {R"({"op":"create","program":"p","args":[],"cwd":5,"title":"","group_id":"","env":{},"cols":1,"rows":1}$)",
       "invalid type: integer `5`, expected path string"},
      {R"({"op":"create","args":["a",1]}$)", "invalid type: integer `1`, expected a string"},
      {R"({"op":"create","env":{"A":1}}$)", "invalid type: integer `1`, expected a string"},
      {R"({"op":"create","env":[]}$)", "invalid type: sequence, expected a map"},
      {R"({"op":"create","args":"-l"}$)", R"(invalid type: string "-l", expected a sequence)"},
      {R"(["write",7,"aGk="]$)", "invalid length 2, expected struct variant Request::Write with 3 elements"},
      {R"(["snapshot",7,8]$)", "invalid length 2, expected 1 element in sequence"},
      {R"(["snapshot"]$)", "invalid length 0, expected struct variant Request::Snapshot with 1 element"},
      {R"(["read_rows",7]$)", "invalid length 1, expected struct variant Request::ReadRows with 2 elements"},
      {R"({"op":"snapshot","id":7,"id":8}$)", "duplicate field `id`"},
      {R"({"op":"snapshot","id":"7"}$)", R"(invalid type: string "7", expected u64)"},
      {R"({"op":"subscribe","role":0}$)", "invalid type: integer `0`, expected string or map"},
      {R"({"op":"subscribe","role":"Observer"}$)", "unknown variant `Observer`, expected `controller` or `observer`"},
      {R"({"op":"subscribe","role":{}}$)", "invalid value: map, expected map with a single key"},
      {R"({"op":"subscribe","role":{"observer":null,"controller":null}}$)",
       "invalid value: map, expected map with a single key"},
      {R"({"op":"subscribe","role":{"observer":1}}$)", "invalid type: integer `1`, expected unit"},
      // Of several faults: the text first, then bad values in document
      // order, then the first missing member in declaration order.
      {R"({"op":"write","id":"x",}|)", "trailing comma"},
      {R"({"op":"snapshot","id":"x","id":8}$)", R"(invalid type: string "x", expected u64)"},
      {R"({"op":"write","data_base64":5}$)", "invalid type: integer `5`, expected a string"},
      {R"({"op":"write"}$)", "missing field `id`"},
  };
  for (const auto& [marked, message] : cases) {
    std::string request = marked;
    // The first | or $ counts as the mark, so neither may occur elsewhere in a request text. An
    // entry without one stops the test here, before npos is used as an index.
    const std::size_t mark = request.find_first_of("|$");
    ASSERT_NE(mark, std::string::npos) << marked;
    const bool at_end = request[mark] == '$';
    // With the mark gone, its index is the number of characters before it, which is also the
    // 1-based column of the last of them within the request.
    request.erase(mark, 1);
    const std::string envelope = in_envelope(request);
    // For {"op":"Ping"|} the mark is at 12 and the fault at 23 + 12 = 35, the closing quote of
    // "Ping". For ["snapshot"]$ the envelope has 23 + 12 + 1 = 36 characters, and the fault names
    // column 36.
    const std::size_t column = at_end ? envelope.size() : envelope_prefix.size() + mark;
    EXPECT_EQ(fault_of(envelope), message + " at line 1 column " + std::to_string(column)) << marked;
  }
}

TEST(RequestTest, RefusesBadEnvelopesWithTheirPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {R"({"request":{"op":"ping"}})", "missing field `token` at line 1 column 25"},
      {R"({"token":"t"})", "missing field `request` at line 1 column 13"},
      {R"({"token":5,"request":{"op":"ping"}})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"token":"t","token":"u","request":{"op":"ping"}})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"t","request":{"op":"ping"},"request":{"op":"ping"}})",
       "duplicate field `request` at line 1 column 46"},
      {R"(["t"])", "invalid length 1, expected struct Envelope with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Envelope with 2 elements at line 1 column 2"},
      {R"(["t",{"op":"ping"},3])", "trailing characters at line 1 column 20"},
      {R"(["t",{"op":"ping"},])", "trailing comma at line 1 column 20"},
      {R"({"token":"t","request":{"op":"ping"}} x)", "trailing characters at line 1 column 39"},
      {R"({"token":"t","request":{"op":"ping"}}{})", "trailing characters at line 1 column 38"},
      {"{\"token\":\"t\",\n\"request\":{\"op\":\"snapshot\"}}", "missing field `id` at line 2 column 28"},
      {R"({"request":{"op":"write"} ,"token":"t"})", "missing field `id` at line 1 column 26"},
      {"{\"token\":\"t\",\n\"request\":{\"op\":\"snapshot\"}\n}", "missing field `id` at line 3 column 1"},
      {"{\"token\":\"t\",\n\"request\":\n{\"id\":1}}", "missing field `op` at line 3 column 8"},
      {R"({"token":"t","request":{"op":"ping"})", "EOF while parsing an object at line 1 column 36"},
      {R"({"token":"t","request":{"op":"ping"}])", "expected `,` or `}` at line 1 column 37"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(fault_of(payload), message) << payload;
}

TEST(RequestTest, NestingBeyondTheLimitIsRefused) {
  // The envelope and the request are two levels; 125 more make 127.
  const auto request_with_depth = [](std::size_t brackets) {
    return in_envelope(R"({"op":"ping","x":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}");
  };
  EXPECT_TRUE(deserialize_envelope(request_with_depth(125)));
  const std::string too_deep = request_with_depth(126);
  // The fault names the first bracket that goes too deep, the 126th: 23 + 17 + 126 = column 166.
  EXPECT_EQ(fault_of(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(envelope_prefix.size() + 17 + 126));

  // None of these texts is ever closed. Each must be refused rather than use up the stack, and
  // which fault comes first is left open. The last one nests under an unknown envelope member,
  // where the limit of 127 levels does not apply.
  for (const std::string& text : {std::string(100000, '['), in_envelope(std::string(100000, '[')),
                                  R"({"token":"t","x":)" + std::string(1000000, '{')}) {
    EXPECT_FALSE(deserialize_envelope(text));
  }
}

TEST(RequestTest, EveryKindReadsBackEqual) {
  const std::vector<Request> samples = testing::sample_requests();
  // Fails when Request gains an alternative without a sample, so no kind can miss the round trip.
  ASSERT_EQ(samples.size(), std::variant_size_v<Request>);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A sample out of order would make the op check below compare against the wrong index.
    ASSERT_EQ(samples[i].index(), i);
    const Envelope envelope{"0123456789abcdef0123456789abcdef", samples[i]};
    std::string text;
    ASSERT_TRUE(serialize_envelope(envelope, text));
    Result<Envelope> read = deserialize_envelope(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, envelope) << text;
    // Op names and variant indexes have to stay in step: the name of sample i must map back to i.
    // For Write, the sixth kind, the name write gives 5. A name table in another order would make
    // a reader build the wrong kind of request.
    Result<std::size_t> op = json::to_result(request_op_from_str(request_op(samples[i])));
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, i);
  }
}

TEST(RequestTest, ShowsDebugTexts) {
  const std::pair<Request, std::string> cases[] = {
      {Ping{}, "Ping"},
      {Write{7, std::nullopt, "aGk="}, R"(Write { id: 7, attachment_id: None, data_base64: "aGk=" })"},
      {ReadRows{7, 24}, "ReadRows { id: 7, rows: Some(24) }"},
      {Subscribe{7, 0, "a1", Role::Controller, true},
       R"(Subscribe { id: 7, offset: 0, attachment_id: "a1", role: Controller, takeover: true })"},
      {Create{"sh", {"-c", "x\n"}, "/", "t", "g", {{"A", "1"}, {"B", "\x1b"}}, 80, 24},
       R"(Create { program: "sh", args: ["-c", "x\n"], cwd: "/", title: "t", group_id: "g", )"
       R"(env: {"A": "1", "B": "\u{1b}"}, cols: 80, rows: 24 })"},
  };
  for (const auto& [request, text] : cases) EXPECT_EQ(debug_request(request), text);
}

}  // namespace
}  // namespace brindlex
