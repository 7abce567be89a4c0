/*
 * Checks how terminal records, their lifecycles and the client roles are turned into JSON, read
 * back and shown as debug text. Reading takes two steps: parse() makes a json::Value from text,
 * and the deserialize functions then work on that value. Their errors therefore carry no line or
 * column, unlike syntax errors met while reading a whole response. The tables compare full
 * strings, so member order and error wording are fixed by them.
 */
#include "protocol/terminal_info.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace brindlex {
namespace {

// Calls finish() only after a value was read, so that text left over after the value also counts
// as a failure. The failure does not stop the test: a value that was read is still returned, and
// otherwise a default one stands in.
json::Value parse(std::string_view text) {
  json::Reader reader(text);
  auto value = reader.read_value();
  EXPECT_TRUE(value && reader.finish()) << text;
  return value ? *value : json::Value();
}

// Gives an empty string on success, so a table row with an empty fault states that the input must
// be accepted. As a template it serves records, lifecycles and roles alike.
template <class T>
std::string fault_of(const json::ReadResult<T>& result) {
  return result ? "" : result.error().to_string();
}

// Leaves the optional members, the lifecycle and output_head at their defaults. sample_json is the
// exact text of this record, so the two must change together.
TerminalInfo sample() {
  TerminalInfo info;
  info.id = 7;
  info.title = "bash";
  info.group_id = "g";
  info.command = {"bash", "-l"};
  info.cwd = "/home/u";
  info.cols = 100;
  info.rows = 30;
  info.output_tail = 512;
  return info;
}

// The writer appends to text through a reference, so text has to outlive it.
std::string written(const TerminalInfo& info) {
  std::string text;
  json::Writer out(text);
  EXPECT_TRUE(serialize_terminal_info(info, out));
  return text;
}

const char sample_json[] =
    R"({"id":7,"pid":null,"title":"bash","user_title":null,"foreground_process":null,"group_id":"g",)"
    R"("command":["bash","-l"],"cwd":"/home/u","cols":100,"rows":30,"lifecycle":{"status":"running"},)"
    R"("output_head":0,"output_tail":512})";

TEST(TerminalInfoTest, WritesEveryMemberAndReadsItBack) {
  EXPECT_EQ(written(sample()), sample_json);
  EXPECT_EQ(deserialize_terminal_info(parse(sample_json)).value(), sample());
  // Leaves out the three optional members, shuffles the others and adds an unknown nested one. The
  // result must still equal sample(), so absent and null mean the same to the reader.
  const char without_optionals[] =
      R"({"output_tail":512,"lifecycle":{"status":"running"},"id":7,"title":"bash","group_id":"g","x":{"y":[1]},)"
      R"("command":["bash","-l"],"cwd":"/home/u","cols":100,"rows":30,"output_head":0})";
  EXPECT_EQ(deserialize_terminal_info(parse(without_optionals)).value(), sample());

  TerminalInfo full = sample();
  full.pid = 4242;
  full.user_title = "t\"\n\x1b";
  full.foreground_process = "vim";
  full.command = {};
  // The largest 64-bit unsigned value, which would lose digits if it passed through a double. It
  // is also greater than output_tail, which shows that reading does not compare the two offsets.
  full.output_head = 18446744073709551615u;
  // The comparison after the loop expects the lifecycle set in the last round, so Failed has to
  // stay last in this list.
  for (const TerminalLifecycle& lifecycle :
       {TerminalLifecycle(lifecycle::Exited{0}), TerminalLifecycle(lifecycle::Exited{}),
        TerminalLifecycle(lifecycle::Failed{"read failed: EIO"})}) {
    full.lifecycle = lifecycle;
    EXPECT_EQ(deserialize_terminal_info(parse(written(full))).value(), full);
  }
  EXPECT_EQ(written(full), R"({"id":7,"pid":4242,"title":"bash","user_title":"t\"\n\u001b","foreground_process":"vim",)"
                           R"("group_id":"g","command":[],"cwd":"/home/u","cols":100,"rows":30,)"
                           R"("lifecycle":{"status":"failed","message":"read failed: EIO"},)"
                           R"("output_head":18446744073709551615,"output_tail":512})");
}

// An exit without a code still writes "exit_code":null, while an exit code of 0 is written as a
// number.
TEST(TerminalInfoTest, WritesLifecyclesWithTheTagFirst) {
  const std::pair<TerminalLifecycle, std::string> cases[] = {
      {lifecycle::Running{}, R"({"status":"running"})"},
      {lifecycle::Exited{0}, R"({"status":"exited","exit_code":0})"},
      {lifecycle::Exited{}, R"({"status":"exited","exit_code":null})"},
      {lifecycle::Failed{"x"}, R"({"status":"failed","message":"x"})"},
  };
  for (const auto& [lifecycle, text] : cases) {
    std::string out;
    json::Writer writer(out);
    serialize_terminal_lifecycle(lifecycle, writer);
    EXPECT_EQ(out, text);
  }
}

// The byte 0xFF never occurs in UTF-8. The "[" stands for output already written by a caller, and
// it must be all that remains after the refusal.
TEST(TerminalInfoTest, RefusesAPathThatIsNotUtf8BeforeWritingAnything) {
  TerminalInfo info = sample();
  info.cwd = "/tmp/\xff";
  std::string text = "[";
  json::Writer out(text);
  auto written = serialize_terminal_info(info, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(text, "[");
}

TEST(TerminalInfoTest, RefusesBadMembersWithoutAPlace) {
  // Holds the required members except id and cols, which each row supplies or leaves out on
  // purpose.
  const std::string members =
      R"("title":"bash","group_id":"g","command":[],"cwd":"/","rows":30,"lifecycle":{"status":"running"},)"
      R"("output_head":0,"output_tail":0)";
  // The extra members go in front and must end with a comma. Being first, a bad one is reported
  // before its valid twin in members: "cwd":5 gives a type error, while a valid second title gives
  // a duplicate.
  const auto with = [&](std::string_view extra) { return "{" + std::string(extra) + members + "}"; };
  // When both id and cols are missing, id is the one reported. In the array form the optional
  // members keep their places as null, so 12 elements are too few and 14 too many. The two cases
  // have different wording. The last row must be read, with its lifecycle itself given as an
  // array.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("id":1,"cols":65536,)"), "invalid value: integer `65536`, expected u16"},
      {with(R"("id":1,"cols":80.0,)"), "invalid type: floating point `80.0`, expected u16"},
      {with(R"("id":1,"cols":-1,)"), "invalid value: integer `-1`, expected u16"},
      {with(R"("id":1,"cols":1,"pid":"7",)"), "invalid type: string \"7\", expected u32"},
      {with(R"("id":1,"cols":1,"pid":4294967296,)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("id":1.5e300,"cols":1,)"), "invalid type: floating point `1.5e300`, expected u64"},
      {with(R"("id":1,"cols":1,"cwd":5,)"), "invalid type: integer `5`, expected path string"},
      {with(R"("id":1,"cols":1,"command":["a",null],)"), "invalid type: null, expected a string"},
      {with(R"("id":1,"cols":1,"command":{},)"), "invalid type: map, expected a sequence"},
      {with(R"("id":1,"cols":1,"title":"again",)"), "duplicate field `title`"},
      {with(R"("id":1,"cols":1,"lifecycle":"running",)"),
       "invalid type: string \"running\", expected internally tagged enum TerminalLifecycle"},
      {with(R"("id":1,)"), "missing field `cols`"},
      {with(""), "missing field `id`"},
      {"\"x\"", "invalid type: string \"x\", expected struct TerminalInfo"},
      {R"([7,null,"t",null,null,"g",[],"/",80,24,{"status":"running"},0])",
       "invalid length 12, expected struct TerminalInfo with 13 elements"},
      {R"([7,null,"t",null,null,"g",[],"/",80,24,{"status":"running"},0,0,1])",
       "invalid length 14, expected 13 elements in sequence"},
      {R"([7,null,"t",null,null,"g",[],"/",80,24,["exited",null],0,0])", ""},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(deserialize_terminal_info(parse(text))), fault) << text;
}

// The status may be a name or its index: 0 is running, 1 is exited and 2 is failed.
TEST(TerminalInfoTest, ReadsLifecycleByStatusTextOrIndex) {
  // An exit code beside a running status is ignored whatever its type, since that state has no
  // such member.
  const std::pair<std::string, TerminalLifecycle> readable[] = {
      {R"({"status":"exited"})", lifecycle::Exited{}},
      {R"({"exit_code":3,"status":"exited"})", lifecycle::Exited{3}},
      {R"({"status":"exited","exit_code":null})", lifecycle::Exited{}},
      {R"({"status":1})", lifecycle::Exited{}},
      {R"({"status":0,"exit_code":"ignored"})", lifecycle::Running{}},
      {R"({"message":"a\nb","status":2})", lifecycle::Failed{"a\nb"}},
      {R"(["failed","boom"])", lifecycle::Failed{"boom"}},
      {R"(["running"])", lifecycle::Running{}},
  };
  for (const auto& [text, lifecycle] : readable) {
    EXPECT_EQ(deserialize_terminal_lifecycle(parse(text)).value(), lifecycle) << text;
  }
  // An index of 3 is a number out of range, but -1 is not taken as an index at all, so their
  // messages differ. A missing exit_code is fine in an object, yet ["exited"] is refused because
  // the array form needs each position filled.
  const std::pair<std::string, std::string> faults[] = {
      {R"({"status":"exited","exit_code":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"status":"paused"})", "unknown variant `paused`, expected one of `running`, `exited`, `failed`"},
      {R"({"status":"Running"})", "unknown variant `Running`, expected one of `running`, `exited`, `failed`"},
      {R"({"status":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"status":null})", "invalid type: null, expected variant identifier"},
      {R"({"exit_code":1})", "missing field `status`"},
      {"[]", "missing field `status`"},
      {R"({"status":"running","status":"running"})", "duplicate field `status`"},
      {R"({"status":"failed"})", "missing field `message`"},
      {R"({"status":"failed","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"status":"exited","exit_code":1,"exit_code":1})", "duplicate field `exit_code`"},
      {R"(["exited"])", "invalid length 0, expected struct variant TerminalLifecycle::Exited with 1 element"},
      {R"(["failed"])", "invalid length 0, expected struct variant TerminalLifecycle::Failed with 1 element"},
      {R"(["exited",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["running",1])", "invalid length 1, expected 0 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum TerminalLifecycle"},
  };
  for (const auto& [text, fault] : faults)
    EXPECT_EQ(fault_of(deserialize_terminal_lifecycle(parse(text))), fault) << text;
}

// In the object form the single key names the role and its value must be null or an empty object.
// Names are case-sensitive in both forms.
TEST(TerminalInfoTest, ReadsRolesAsStringsOrSingleMemberObjects) {
  const std::pair<std::string, Role> readable[] = {
      {R"("observer")", Role::Observer},
      {R"({"observer":null})", Role::Observer},
      {R"({"observer":{}})", Role::Observer},
      {R"("controller")", Role::Controller},
      {R"({"controller":null})", Role::Controller},
  };
  for (const auto& [text, role] : readable) EXPECT_EQ(deserialize_role(parse(text)).value(), role) << text;
  // No key and two keys give the same error, because exactly one is required.
  const std::pair<std::string, std::string> faults[] = {
      {R"("Observer")", "unknown variant `Observer`, expected `controller` or `observer`"},
      {R"({"Observer":null})", "unknown variant `Observer`, expected `controller` or `observer`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"observer":null,"controller":null})", "invalid value: map, expected map with a single key"},
      {R"({"observer":1})", "invalid type: integer `1`, expected unit"},
      {R"({"observer":{"a":1}})", "invalid type: map, expected unit"},
  };
  for (const auto& [text, fault] : faults) EXPECT_EQ(fault_of(deserialize_role(parse(text))), fault) << text;
  // The names returned here are the same ones the reader accepts above.
  EXPECT_EQ(role_name(Role::Controller), "controller");
  EXPECT_EQ(role_name(Role::Observer), "observer");
}

// Sets some optionals and leaves user_title unset, so that Some(...) and None both appear,
// including the nested exit code.
TEST(TerminalInfoTest, ShowsRecordsInTheirDebugForm) {
  TerminalInfo info = sample();
  info.pid = 4242;
  info.foreground_process = "vim";
  info.group_id = "local:/home/u";
  info.lifecycle = lifecycle::Exited{0};
  EXPECT_EQ(debug_terminal_info(info),
            R"(TerminalInfo { id: 7, pid: Some(4242), title: "bash", user_title: None, )"
            R"(foreground_process: Some("vim"), group_id: "local:/home/u", command: ["bash", "-l"], )"
            R"(cwd: "/home/u", cols: 100, rows: 30, lifecycle: Exited { exit_code: Some(0) }, output_head: 0, )"
            R"(output_tail: 512 })");
  EXPECT_EQ(debug_terminal_lifecycle(lifecycle::Running{}), "Running");
  EXPECT_EQ(debug_terminal_lifecycle(lifecycle::Exited{}), "Exited { exit_code: None }");
  // The line break is shown as an escape, which keeps the debug text on one line.
  EXPECT_EQ(debug_terminal_lifecycle(lifecycle::Failed{"no\nread"}), R"(Failed { message: "no\nread" })");
  EXPECT_EQ(debug_role(Role::Controller), "Controller");
  EXPECT_EQ(debug_role(Role::Observer), "Observer");
}

}  // namespace
}  // namespace brindlex
