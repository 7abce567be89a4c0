// The client's requests against a stand-in daemon: what goes out on the
// wire, what each answer turns into, and the texts of its failures.
#include "client/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "base/strings.h"
#include "protocol/message_frames.h"
#include "support/fake_service.h"

namespace brindlex {
namespace {

using testing::answer;
using testing::FakeService;

// A daemon that answers every request with `response`, named in its
// service.json.
struct AnsweringService {
  // The handler copies `response`, because it runs after this constructor's parameter is gone.
  // Publishing puts the registration where verify_service can read it.
  explicit AnsweringService(Response response)
      : service(FakeService::answering([response](const Envelope&) { return response; })) {
    service.publish(service.registration());
  }
  // Built straight from the registration, without verify_service, so no Ping precedes the requests
  // a test makes with it.
  ServiceHandle handle() const { return ServiceHandle{service.registration(), std::nullopt}; }
  FakeService service;
};

// The same id gives an equal value each time, so a test can build the expected terminal afresh.
TerminalInfo sample_terminal(std::uint64_t id) {
  TerminalInfo info;
  info.id = id;
  info.pid = 4321;
  info.title = "bash";
  info.command = {"bash"};
  info.cwd = "/home/user";
  info.cols = 100;
  info.rows = 30;
  info.lifecycle = lifecycle::Running{};
  return info;
}

// Turns success into the empty string, so one text column in a table can hold both outcomes, and
// an unexpected success shows up as a plain mismatch.
std::string failure_of(const Result<void>& result) { return result ? "" : result.error().to_string(); }
template <class T>
std::string failure_of(const Result<T>& result) {
  return result ? "" : result.error().to_string();
}

// Every request operation, each with arguments of its own.
using Operation = std::function<std::string(const ServiceHandle&)>;
struct NamedOperation {
  const char* name;
  Operation run;
};
// The tests of error answers and of unexpected answers both run through this table, so a new
// client operation is covered by them once it has a row here. Each entry drops the result value
// and keeps the failure text, which gives operations with different result types one signature.
const NamedOperation operations[] = {
    {"create",
     [](const ServiceHandle& h) {
       return failure_of(client_create(h, requests::Create{"sh", {}, "/", "sh", "", {}, 80, 24}));
     }},
    {"list", [](const ServiceHandle& h) { return failure_of(client_list(h)); }},
    {"write", [](const ServiceHandle& h) { return failure_of(client_write(h, 5, std::nullopt, "hi")); }},
    {"resize", [](const ServiceHandle& h) { return failure_of(client_resize(h, 5, 80, 24)); }},
    {"snapshot", [](const ServiceHandle& h) { return failure_of(client_snapshot(h, 5)); }},
    {"replay", [](const ServiceHandle& h) { return failure_of(client_replay(h, 5, 0)); }},
    {"terminate", [](const ServiceHandle& h) { return failure_of(client_terminate(h, 5)); }},
    {"subscribe",
     [](const ServiceHandle& h) { return failure_of(client_subscribe(h, 5, 0, "watch-1", Role::Observer, false)); }},
};

TEST(VerifyServiceTest, RefusesAnotherProtocolBeforeConnecting) {
  AnsweringService daemon(responses::Ok{});
  // The altered copy is published over the registration the constructor wrote. The service is up
  // and would answer, so the zero connections below show that the protocol number in the file
  // alone decided.
  Registration registration = daemon.service.registration();
  registration.protocol = 6;
  daemon.service.publish(registration);
  Result<ServiceHandle> handle = verify_service(daemon.service.runtime_dir());
  EXPECT_EQ(failure_of(handle), "brindlex-pty protocol mismatch: service=6, client=7");
  EXPECT_EQ(daemon.service.connections(), 0u);
}

TEST(VerifyServiceTest, AcceptsOnlyAPongThatMatchesTheRegistration) {
  const FakeService reference([](int, const Envelope&) {});
  const Registration published = reference.registration();
  const responses::Pong matching{published.instance_id, published.pid, protocol_version, {}};
  struct Case {
    const char* name;
    Response answer;
    std::string failure;  // empty: verified
  };
  const std::string mismatch = "brindlex-pty registration did not match the running service";
  // Each copy differs from the matching answer in one field, so the pid, the instance id and the
  // protocol are each tested alone.
  responses::Pong other_pid = matching, other_instance = matching, other_protocol = matching;
  other_pid.pid += 1;
  other_instance.instance_id = "ffffffffffffffffffffffffffffffff";
  other_protocol.protocol = 8;
  const Case cases[] = {
      {"matching", matching, ""},
      {"other pid", other_pid, mismatch},
      {"other instance", other_instance, mismatch},
      {"other protocol", other_protocol, mismatch},
      {"not a pong", responses::Ok{}, mismatch},
      {"refused", responses::Error{"authentication failed"}, "authentication failed"},
  };
  for (const Case& c : cases) {
    FakeService service(FakeService::answering([&](const Envelope&) { return c.answer; }));
    Registration registration = service.registration();
    // The answers were built from the reference service, so this one must register the same
    // instance id. The pid is not adjusted: the matching case relies on both services registering
    // the same one.
    registration.instance_id = published.instance_id;
    service.publish(registration);
    Result<ServiceHandle> handle = verify_service(service.runtime_dir());
    EXPECT_EQ(failure_of(handle), c.failure) << c.name;
    // One request is expected even when the answer is refused: verification does not ask again.
    ASSERT_EQ(service.received().size(), 1u) << c.name;
    EXPECT_EQ(service.received()[0], (Envelope{registration.token, requests::Ping{}})) << c.name;
    if (handle) {
      EXPECT_EQ(handle->registration, registration);
      EXPECT_FALSE(handle->owner);
    }
  }
}

TEST(VerifyServiceTest, PassesAMissingRegistrationOn) {
  // The service exists but is not published, so its directory has no service.json.
  const FakeService service([](int, const Envelope&) {});
  EXPECT_EQ(failure_of(verify_service(service.runtime_dir())),
            "brindlex-pty registration is unavailable: No such file or directory (os error 2)");
}

TEST(ClientRequestTest, ReportsASocketWithoutListener) {
  const FakeService service([](int, const Envelope&) {});
  Registration registration = service.registration();
  // A path in the existing runtime directory that nothing has bound. Connecting fails because the
  // file is missing, before a request can be written.
  registration.socket = service.runtime_dir() + "/gone.sock";
  const ServiceHandle handle{registration, std::nullopt};
  EXPECT_EQ(failure_of(client_list(handle)),
            cat("failed to connect to ", registration.socket, ": No such file or directory (os error 2)"));
  // A subscription passes the system error on alone.
  EXPECT_EQ(failure_of(client_subscribe(handle, 5, 0, "watch-1", Role::Observer, false)),
            "No such file or directory (os error 2)");
}

TEST(ClientRequestTest, AnErrorAnswerIsExactlyItsMessage) {
  AnsweringService daemon(responses::Error{"terminal 5 not found"});
  for (const NamedOperation& operation : operations) {
    EXPECT_EQ(operation.run(daemon.handle()), "terminal 5 not found") << operation.name;
  }
  // round_trip_request is not in the table, yet it too must turn an Error answer into a failure
  // with the bare message.
  EXPECT_EQ(failure_of(round_trip_request(daemon.handle(), requests::Ping{})), "terminal 5 not found");
}

TEST(ClientRequestTest, AnAnswerOfAnotherKindIsUnexpected) {
  // A Pong answers none of the operations in the table, so one response is wrong for all of them.
  // The expected text spells out its fields, with quotes and brackets.
  const Response pong = responses::Pong{"0123456789abcdef0123456789abcdef", 42, 7, {"rename"}};
  AnsweringService daemon(pong);
  const std::string expected =
      R"(unexpected brindlex-pty response: Pong { instance_id: "0123456789abcdef0123456789abcdef", pid: 42, )"
      R"(protocol: 7, features: ["rename"] })";
  for (const NamedOperation& operation : operations) {
    EXPECT_EQ(operation.run(daemon.handle()), expected) << operation.name;
  }
}

TEST(ClientRequestTest, AConnectionClosedWithoutAnswerFails) {
  // The handler returns without writing, so the client meets the end of the stream where it
  // expects the first bytes of an answer.
  FakeService service([](int, const Envelope&) {});
  service.publish(service.registration());
  const ServiceHandle handle{service.registration(), std::nullopt};
  EXPECT_EQ(failure_of(client_terminate(handle, 5)), "failed to fill whole buffer");
}

TEST(ClientRequestTest, SendsEachRequestOnItsOwnConnectionWithTheToken) {
  // Create and List need answers that carry terminals; the other requests in this test are content
  // with Ok.
  FakeService service(FakeService::answering([](const Envelope& envelope) -> Response {
    if (std::holds_alternative<requests::Create>(envelope.request)) return responses::Created{sample_terminal(9)};
    if (std::holds_alternative<requests::List>(envelope.request)) {
      return responses::Terminals{{sample_terminal(9), sample_terminal(3)}};
    }
    return responses::Ok{};
  }));
  const ServiceHandle handle{service.registration(), std::nullopt};
  const requests::Create create{"/bin/sh", {"-c", "true"}, "/tmp", "sh", "local:/tmp", {{"A", "1"}}, 100, 30};

  Result<TerminalInfo> created = client_create(handle, create);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(*created, sample_terminal(9));
  Result<std::vector<TerminalInfo>> listed = client_list(handle);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<TerminalInfo>{sample_terminal(9), sample_terminal(3)}));
  // The explicit length keeps the null in the data. The four bytes 68 69 00 FF travel as
  // `aGkA/w==`: the first three give `aGkA`, the last one `/w==`.
  EXPECT_TRUE(client_write(handle, 9, std::nullopt, std::string("hi\0\xff", 4)));
  // An empty write is still sent as a request, and its data stays the empty string in base64.
  EXPECT_TRUE(client_write(handle, 9, "watch-7", ""));
  EXPECT_TRUE(client_resize(handle, 9, 120, 40));
  EXPECT_TRUE(client_terminate(handle, 9));

  const std::string& token = service.registration().token;
  // Each client call waits for its answer before the next one begins, so the order of this list is
  // fixed. As many connections as requests shows that none is reused.
  const std::vector<Envelope> expected = {
      {token, create},
      {token, requests::List{}},
      {token, requests::Write{9, std::nullopt, "aGkA/w=="}},
      {token, requests::Write{9, "watch-7", ""}},
      {token, requests::Resize{9, std::nullopt, 120, 40}},
      {token, requests::Terminate{9}},
  };
  EXPECT_EQ(service.received(), expected);
  EXPECT_EQ(service.connections(), expected.size());
}

TEST(ClientRequestTest, DecodesSnapshotAndReplay) {
  FakeService service(FakeService::answering([](const Envelope& envelope) -> Response {
    if (std::holds_alternative<requests::Snapshot>(envelope.request)) {
      return responses::Snapshot{sample_terminal(9), "$ ls\n", "G1tI", 3, 1};
    }
    return responses::Replay{4, 10, 14, true, "YWIJ/w=="};
  }));
  const ServiceHandle handle{service.registration(), std::nullopt};

  Result<ScreenSnapshot> snapshot = client_snapshot(handle, 9);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  // `G1tI` decodes to the bytes 1B 5B 48, the escape sequence that moves the cursor home.
  EXPECT_EQ(*snapshot, (ScreenSnapshot{sample_terminal(9), "$ ls\n", "\x1b[H", 3, 1}));
  Result<ReplayChunk> replay = client_replay(handle, 9, 4);
  ASSERT_TRUE(replay) << replay.error().to_string();
  // Offset 4 was asked for but the available output begins at 10, hence the truncated flag. The
  // chunk runs from 10 to 14, which is the four decoded bytes.
  EXPECT_EQ(*replay, (ReplayChunk{"ab\t\xff", 4, 10, 14, true}));
  ASSERT_EQ(service.received().size(), 2u);
  EXPECT_EQ(service.received()[1].request, Request(requests::Replay{9, 4}));
}

// Each answer breaks base64 in another way. `G1t` has three characters where a group needs four;
// `!!!!` has a foreign symbol, 33, at offset 0; in `YQ=a` the `=`, 61, at offset 2 is followed by
// a letter and so cannot be padding. The start of each message tells which field failed to decode.
TEST(ClientRequestTest, RefusesBase64ThatDoesNotDecode) {
  FakeService service(FakeService::answering([](const Envelope& envelope) -> Response {
    if (std::holds_alternative<requests::Snapshot>(envelope.request)) {
      return responses::Snapshot{sample_terminal(9), "", "G1t", 0, 0};
    }
    if (std::holds_alternative<requests::Replay>(envelope.request)) return responses::Replay{0, 0, 0, false, "!!!!"};
    return responses::Attached{sample_terminal(9), Role::Observer, 0, 0, 0, 0, false, "YQ=a"};
  }));
  const ServiceHandle handle{service.registration(), std::nullopt};
  EXPECT_EQ(failure_of(client_snapshot(handle, 9)), "invalid checkpoint base64: Invalid padding");
  EXPECT_EQ(failure_of(client_replay(handle, 9, 0)), "invalid replay base64: Invalid symbol 33, offset 0.");
  EXPECT_EQ(failure_of(client_subscribe(handle, 9, 0, "watch-1", Role::Observer, false)),
            "invalid subscription replay base64: Invalid symbol 61, offset 2.");
}

TEST(ClientRequestTest, SubscriptionKeepsItsConnectionForTheStream) {
  const Response attached = responses::Attached{sample_terminal(9), Role::Controller, 3, 2, 4, 6, true, "Y2Q="};
  const Response exited = responses::Exited{0, 6};
  // One handler call writes the whole stream to one connection: the Attached answer, an output
  // frame and the exit message. The live output starts at 6, where the replay from 4 to 6 ended,
  // so the offsets join without a gap.
  FakeService service([&](int connection, const Envelope&) {
    answer(connection, attached);
    EXPECT_TRUE(write_output_frame(connection, 6, 8, "ef"));
    answer(connection, exited);
  });
  const ServiceHandle handle{service.registration(), std::nullopt};

  Result<AttachedStream> stream = client_subscribe(handle, 9, 2, "watch-1-000000000000002a", Role::Controller, true);
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(stream->terminal, sample_terminal(9));
  EXPECT_EQ(stream->role, Role::Controller);
  EXPECT_EQ(stream->generation, 3u);
  EXPECT_EQ(stream->requested_offset, 2u);
  EXPECT_EQ(stream->available_offset, 4u);
  EXPECT_EQ(stream->end_offset, 6u);
  EXPECT_TRUE(stream->truncated);
  EXPECT_EQ(stream->replay, "cd");
  // The frames may already be waiting in the socket when client_subscribe returns. It must read no
  // further than the Attached answer, or their first bytes would be missing here.
  Result<StreamMessage> output = read_stream_message(stream->connection.get());
  ASSERT_TRUE(output) << output.error().to_string();
  EXPECT_EQ(*output, StreamMessage(OutputFrame{6, 8, "ef"}));
  Result<StreamMessage> end = read_stream_message(stream->connection.get());
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, StreamMessage(exited));
  EXPECT_EQ(service.received().at(0).request,
            Request(requests::Subscribe{9, 2, "watch-1-000000000000002a", Role::Controller, true}));
}

}  // namespace
}  // namespace brindlex
