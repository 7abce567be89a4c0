/*
 * Drives the daemon's connection code in process and checks both sides of it: the answer the
 * client reads and the result the served connection ends with, "ok" or an error text. Tests that
 * only need answers send a request through the fixture's ask. Tests about tokens, raw bytes or the
 * end of a connection open a Connection themselves, read the client's end first and then ask the
 * served side for its result. The connections of a test share one set of daemon parts, so the
 * terminals, the ownership state and the stopping flag left by one request are what the next one
 * meets.
 */
#include "daemon/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "daemon/connection_harness.h"

namespace brindlex {
namespace {

using namespace testing;

// A child that answers each line it reads with the line, without echo.
TerminalCreate echoing_cat() { return shell_command("stty -echo; echo ready; exec cat"); }

// Only the program and the width vary, because the refusal cases need nothing else: a width of 0
// with the fixed height of 24 gives the request with a zero dimension.
requests::Create create_request(std::string program, std::uint16_t cols = 80) {
  return requests::Create{std::move(program), {}, "/", "", "", {}, cols, 24};
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The Result is passed on unopened, so that a caller can insist on one kind of response with
  // answer_of_kind or compare a refusal as text with answer_text.
  Result<Response> ask(Request request) { return one_shot(daemon, std::move(request)); }

  // Asking from offset 0 gives the terminal's output from its first byte, provided the replay
  // still holds it; the children here print only a few bytes.
  std::string replay_of(std::uint64_t id) {
    auto replay = answer_of_kind<responses::Replay>(ask(requests::Replay{id, 0}));
    return decoded(replay.data_base64);
  }

  // Waits until the terminal's whole output is `expected`.
  void expect_output(std::uint64_t id, const std::string& expected) {
    // Declared outside the lambda because every poll overwrites it: when the wait fails, the
    // message shows the last output seen.
    std::string output;
    EXPECT_TRUE(eventually([&] { return (output = replay_of(id)) == expected; })) << output;
  }

  std::vector<TerminalInfo> listed() { return answer_of_kind<responses::Terminals>(ask(requests::List{})).terminals; }

  // googletest builds a new fixture for each test, so a stop or a terminal left behind by one test
  // is not seen by the next.
  DaemonParts daemon;
};

// Takes one terminal through its life in order. The steps build on each other: the offsets come
// from the earlier output, the row count from the resize, and the last error from the terminate
// before it.
TEST_F(ConnectionTest, OneShotRequestsActOnTheTerminalAndAnswerWithTheirResults) {
  EXPECT_EQ(answer_of_kind<responses::Pong>(ask(requests::Ping{})),
            (responses::Pong{daemon.registration.instance_id, daemon.registration.pid, protocol_version, {"rename"}}));

  const TerminalCreate request = echoing_cat();
  const TerminalInfo created = answer_of_kind<responses::Created>(ask(requests::Create{
                                                                      .program = request.program,
                                                                      .args = request.args,
                                                                      .cwd = "/",
                                                                      .title = "first",
                                                                      .group_id = "group",
                                                                      .env = {},
                                                                      .cols = 80,
                                                                      .rows = 24,
                                                                  }))
                                   .terminal;
  const std::uint64_t id = created.id;
  EXPECT_NE(id, 0u);
  EXPECT_EQ(created.title, "first");
  EXPECT_EQ(created.group_id, "group");
  EXPECT_EQ(created.cwd, "/");
  // The child turns echo off before it prints "ready", so waiting for this line ensures that the
  // input written below shows up once, from cat, and not a second time as echo.
  expect_output(id, "ready\r\n");

  // A text that does not decode never reaches the child.
  EXPECT_EQ(answer_text(ask(requests::Write{id, std::nullopt, "aGVsbG8"})), "invalid input base64: Invalid padding");
  EXPECT_EQ(answer_text(ask(requests::Write{id, std::nullopt, base64_encode("hello\n")})), "Ok");
  expect_output(id, "ready\r\nhello\r\n");

  // "ready\r\n" is 5 + 2 = 7 bytes, so a replay from offset 7 starts exactly at the second line,
  // and that line's own 7 bytes put the end at 14.
  auto replay = answer_of_kind<responses::Replay>(ask(requests::Replay{id, 7}));
  EXPECT_EQ(replay, (responses::Replay{7, 7, 14, false, base64_encode("hello\r\n")}));

  // No attachment is named, which is accepted here because nobody controls the terminal.
  EXPECT_EQ(answer_text(ask(requests::Resize{id, std::nullopt, 100, 30})), "Ok");
  EXPECT_EQ(answer_text(ask(requests::Rename{id, "named"})), "Ok");
  std::vector<TerminalInfo> terminals = listed();
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].id, id);
  EXPECT_EQ(terminals[0].cols, 100);
  EXPECT_EQ(terminals[0].rows, 30);
  EXPECT_EQ(terminals[0].title, "named");
  // A rename shows in two places: it replaces the title "first" given at creation, and it is kept
  // separately as the user's title.
  EXPECT_EQ(terminals[0].user_title, std::optional<std::string>("named"));

  auto snapshot = answer_of_kind<responses::Snapshot>(ask(requests::Snapshot{id}));
  EXPECT_EQ(snapshot.terminal.id, id);
  EXPECT_NE(snapshot.text.find("hello"), std::string::npos) << snapshot.text;
  EXPECT_NE(decoded(snapshot.checkpoint_base64).find("hello"), std::string::npos);
  // Rows count from 0: the two printed lines fill rows 0 and 1, and the newline after "hello"
  // leaves the cursor on row 2.
  EXPECT_EQ(snapshot.cursor_y, 2);

  auto rows = answer_of_kind<responses::Rows>(ask(requests::ReadRows{id, std::nullopt}));
  // The 30 rows come from the resize above, not from the 24 at creation, and the blank rows below
  // the text are counted too.
  ASSERT_EQ(rows.lines.size(), 30u);
  EXPECT_EQ(rows.lines[0], "ready");
  EXPECT_EQ(rows.lines[1], "hello");
  EXPECT_EQ(rows.cursor_y, 2);
  EXPECT_EQ(rows.terminal.id, id);

  // Control and input need a subscribed attachment.
  EXPECT_EQ(answer_text(ask(requests::Control{id, "a1", 80, 24})), "attachment a1 is not subscribed");
  EXPECT_EQ(answer_text(ask(requests::Input{id, "a1", 80, 24, base64_encode("x")})), "attachment a1 is not subscribed");

  EXPECT_EQ(answer_text(ask(requests::Terminate{id})), "Ok");
  // Checked without polling: the terminal must be out of the listing by the time the terminate is
  // answered.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(answer_text(ask(requests::Terminate{id})), cat("terminal ", id, " not found"));
}

TEST_F(ConnectionTest, FailuresAreAnsweredWithTheErrorAndItsCauses) {
  struct Case {
    const char* name;
    Request request;
    std::string answer;  // a whole message, or its start when it ends with ": "
  };
  // No terminal is created in this test, so 42 names none. The rows that answer something other
  // than "not found" therefore show which checks come before the lookup: the encoding, the size
  // limit (1048576 + 1 bytes is one too many) and the zero dimension. In "a!==" the symbol at
  // offset 1 is '!', whose code is 33.
  const Case cases[] = {
      {"handoff", requests::PrepareHandoff{}, "handoff requires the owner connection"},
      {"unpadded", requests::Write{42, std::nullopt, "aGk"}, "invalid input base64: Invalid padding"},
      {"bad symbol", requests::Write{42, std::nullopt, "a!=="}, "invalid input base64: Invalid symbol 33, offset 1."},
      {"short input", requests::Input{42, "a1", 80, 24, "a"}, "invalid input base64: Invalid input length: 1"},
      {"oversize", requests::Write{42, std::nullopt, base64_encode(std::string(max_input_bytes + 1, 'x'))},
       "input exceeds 1048576 byte limit"},
      {"write", requests::Write{42, std::nullopt, "aGk="}, "terminal 42 not found"},
      {"resize", requests::Resize{42, std::nullopt, 80, 24}, "terminal 42 not found"},
      {"zero resize", requests::Resize{42, std::nullopt, 0, 24}, "terminal dimensions must be positive"},
      {"control", requests::Control{42, "a1", 80, 24}, "terminal 42 not found"},
      {"input", requests::Input{42, "a1", 80, 24, "aGk="}, "terminal 42 not found"},
      {"snapshot", requests::Snapshot{42}, "terminal 42 not found"},
      {"rows", requests::ReadRows{42, std::nullopt}, "terminal 42 not found"},
      {"rename", requests::Rename{42, "x"}, "terminal 42 not found"},
      {"replay", requests::Replay{42, 0}, "terminal 42 not found"},
      {"terminate", requests::Terminate{42}, "terminal 42 not found"},
      {"zero create", create_request("/bin/sh", 0), "terminal dimensions must be positive"},
      {"blank program", create_request(" \t"), "terminal program cannot be empty"},
      {"missing program", create_request("/no/such/program"), "failed to spawn /no/such/program: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = answer_text(ask(c.request));
    // An expected text ending in ": " leaves the cause open, but the size comparison still demands
    // that some cause follows.
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(answer.starts_with(c.answer) && answer.size() > c.answer.size()) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  EXPECT_FALSE(daemon.shared->stopping.load());
}

TEST_F(ConnectionTest, AWrongTokenGetsOneRefusalAndChangesNothing) {
  const std::uint64_t id = daemon.create(echoing_cat());
  expect_output(id, "ready\r\n");
  // This is a copy, and the temporary returned by lock() ends with the statement, so the test does
  // not hold on to the state while the connections below run.
  const OwnershipState before = *daemon.shared->state.lock();
  const std::string& token = daemon.registration.token;
  // Besides the empty token these are near misses: the last of 32 characters changed (a '0'
  // becomes '1', anything else becomes '0', so it always differs), one character too many, and one
  // too few. A comparison of prefixes would let one of them through.
  const std::string wrong_tokens[] = {"", token.substr(0, 31) + (token[31] == '0' ? "1" : "0"), token + "0",
                                      token.substr(0, 31)};
  // Each of these would leave a trace if it were carried out: the stopping flag, a missing
  // terminal, an "x" in the output, a changed owner, a controller, or a second terminal. The
  // checks after the loops look for those traces.
  const Request requests[] = {
      requests::Shutdown{},
      requests::Terminate{id},
      requests::Write{id, std::nullopt, base64_encode("x\n")},
      requests::Own{daemon.registration.instance_id, std::nullopt},
      requests::Subscribe{id, 0, "a1", Role::Controller, false},
      create_request("/bin/sh"),
  };
  for (const std::string& wrong : wrong_tokens) {
    for (const Request& request : requests) {
      SCOPED_TRACE(cat(request_op(request), " with a token of ", wrong.size(), " bytes"));
      Connection connection(daemon);
      send_request(connection.fd(), wrong, request);
      EXPECT_EQ(answer_text(read_response(connection.fd())), "authentication failed");
      EXPECT_TRUE(at_end_of_stream(connection.fd()));
      // For the connection a refusal is a normal end: the error goes to the client, not into the
      // result.
      EXPECT_EQ(connection.served->result(), "ok");
    }
  }
  EXPECT_FALSE(daemon.shared->stopping.load());
  EXPECT_EQ(*daemon.shared->state.lock(), before);
  std::vector<TerminalInfo> terminals = listed();
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].id, id);
  // The refused write would have come back before this one.
  EXPECT_EQ(answer_text(ask(requests::Write{id, "a1", base64_encode("y\n")})),
            "attachment a1 is not the terminal controller")
      << "the refused subscription took control";
  EXPECT_EQ(answer_text(ask(requests::Write{id, std::nullopt, base64_encode("y\n")})), "Ok");
  // The comparison covers the whole output, so an "x" from a refused write would fail it.
  expect_output(id, "ready\r\ny\r\n");
}

TEST_F(ConnectionTest, ShutdownStopsTheDaemonAlsoWhenItsAnswerCannotBeWritten) {
  {
    Connection connection(daemon);
    send_request(connection.fd(), daemon.registration.token, requests::Shutdown{});
    EXPECT_EQ(answer_text(read_response(connection.fd())), "Ok");
    EXPECT_EQ(connection.served->result(), "ok");
    EXPECT_TRUE(daemon.shared->stopping.load());
  }

  // A second set of parts is needed because the first one's flag is already set and would satisfy
  // the last check by itself.
  DaemonParts other;
  ConnectionEnds ends = connected_pair();
  send_request(ends.client.get(), other.registration.token, requests::Shutdown{});
  ends.client.reset();  // gone before the answer
  // Serving starts only after the request is queued and the client is gone. The request can still
  // be read, but writing the answer must fail; with an earlier start the answer might get through.
  ServedConnection served(std::move(ends.daemon), other);
  EXPECT_EQ(served.result(), "Broken pipe (os error 32)");
  EXPECT_TRUE(other.shared->stopping.load());
}

TEST_F(ConnectionTest, OwnMakesTheConnectionTheOwnerConnection) {
  Connection owner(daemon);
  send_request(owner.fd(), daemon.registration.token, requests::Own{daemon.registration.instance_id, std::nullopt});
  EXPECT_EQ(answer_text(read_response(owner.fd())), "Owned");
  send_request(owner.fd(), daemon.registration.token, requests::List{});
  // The refusal does not end the owner connection: the handoff below is asked for on the same one.
  EXPECT_EQ(answer_text(read_response(owner.fd())), "owner connection only accepts prepare_handoff or shutdown");
  send_request(owner.fd(), daemon.registration.token, requests::PrepareHandoff{});
  EXPECT_TRUE(std::holds_alternative<responses::Handoff>(read_response(owner.fd()).value()));
  owner.client.reset();
  EXPECT_EQ(owner.served->result(), "failed to fill whole buffer");
  // The handoff prepared before the owner left stays pending, so the loss of the connection has
  // not undone it.
  EXPECT_TRUE(std::holds_alternative<ownership_phase::HandoffPending>(daemon.shared->state.lock()->phase));
}

TEST_F(ConnectionTest, ARefusedSubscriptionIsClosedUnanswered) {
  const std::uint64_t id = daemon.create(echoing_cat());
  struct Case {
    requests::Subscribe subscribe;
    std::string error;
  };
  // 1u << 20 is 1048576, far past the few bytes the child prints. The tail named in the message
  // depends on how much has been printed so far, so only the start of the text is compared.
  const Case cases[] = {
      {{42, 0, "a1", Role::Observer, false}, "terminal 42 not found"},
      {{id, 1u << 20, "a1", Role::Observer, false}, "requested offset 1048576 is beyond tail "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Connection connection(daemon);
    send_request(connection.fd(), daemon.registration.token, c.subscribe);
    EXPECT_TRUE(at_end_of_stream(connection.fd()));
    EXPECT_TRUE(connection.served->result().starts_with(c.error)) << connection.served->result();
  }
}

// What a client may send instead of an envelope. Each ends its own
// connection, unanswered, with the codec's error.
TEST_F(ConnectionTest, BadInputEndsOnlyItsOwnConnectionUnanswered) {
  // Builds a frame: the length in four bytes, highest first, then the payload. A length of 100
  // becomes 00 00 00 64 in hex. The length is a separate argument so that a case can claim more
  // than it sends.
  auto frame = [](std::uint32_t length, std::string payload) {
    std::string bytes(4, '\0');
    for (int i = 3; i >= 0; --i, length >>= 8) bytes[i] = static_cast<char>(length & 0xff);
    return bytes + payload;
  };
  auto whole = [&](std::string payload) { return frame(static_cast<std::uint32_t>(payload.size()), payload); };
  // Brackets that are never closed, placed below at several levels of the envelope, so that each
  // level must turn deep nesting into an error instead of running out of stack.
  const std::string deep(100000, '[');
  // The right token, so that the cases carrying it cannot fail for authentication instead of for
  // their request.
  const std::string token = cat("\"", daemon.registration.token, "\"");
  struct Case {
    const char* name;
    std::string bytes;  // sent, then the client's sending direction shut
    std::string error;  // a whole message, or its start when it ends with ": "
  };
  // The two oversize cases send no payload, so they must be refused on the header alone. "cut
  // payload" claims 100 bytes and sends 9, and the missing rest shows as the end of input.
  const Case cases[] = {
      {"nothing", "", "failed to fill whole buffer"},
      {"half a header", std::string(2, '\0'), "failed to fill whole buffer"},
      {"largest length", std::string(4, '\xff'), "frame claims 4294967295 bytes, limit is 8388608"},
      {"one over the limit", frame(max_frame_payload + 1, ""), "frame claims 8388609 bytes, limit is 8388608"},
      {"cut payload", frame(100, "{\"token\":"), "failed to fill whole buffer"},
      {"empty payload", frame(0, ""), "invalid protocol JSON: EOF while parsing a value at line 1 column 0"},
      {"not JSON", whole("\x01\x02\x03"), "invalid protocol JSON: "},
      {"nested envelope", whole(deep), "invalid protocol JSON: "},
      {"nested member", whole("{\"x\":" + deep), "invalid protocol JSON: "},
      {"nested request", whole("{\"token\":" + token + ",\"request\":" + deep), "invalid protocol JSON: "},
      {"nested request member", whole("{\"token\":" + token + ",\"request\":{\"op\":\"write\",\"data_base64\":" + deep),
       "invalid protocol JSON: "},
      {"unknown op", whole("{\"token\":" + token + ",\"request\":{\"op\":\"reboot\"}}"), "invalid protocol JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(daemon);
    ASSERT_EQ(::send(connection.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(connection.fd(), SHUT_WR);
    // The client has shut only its sending direction, so it could still read an answer if one
    // came.
    EXPECT_TRUE(at_end_of_stream(connection.fd()));
    const std::string result = connection.served->result();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.starts_with(c.error) && result.size() > c.error.size()) << result;
    } else {
      EXPECT_EQ(result, c.error);
    }
  }
  EXPECT_EQ(answer_text(ask(requests::Ping{})).substr(0, 4), "Pong");
}

TEST_F(ConnectionTest, ASilentConnectionHoldsOnlyItsOwnThreadUntilTheDaemonShutsItDown) {
  Connection silent(daemon);
  EXPECT_EQ(answer_text(ask(requests::Ping{})).substr(0, 4), "Pong");
  EXPECT_FALSE(silent.served->finished());
  // The connection's thread is waiting for a first request. The shutdown wakes it with an end of
  // input, hence the same error as when a client leaves.
  silent.served->shut_down();
  EXPECT_EQ(silent.served->result(), "failed to fill whole buffer");
  EXPECT_TRUE(at_end_of_stream(silent.fd()));
}

}  // namespace
}  // namespace brindlex
