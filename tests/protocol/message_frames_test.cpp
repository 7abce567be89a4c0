/*
 * Checks the layer that turns requests, responses and stream messages into frames and back over a
 * socket pair. A message that cannot be serialized or does not fit is refused before anything is
 * sent, so a failed write leaves the stream untouched. Readers take one frame per call; JSON
 * faults gain the prefix "invalid protocol JSON: ", while frame faults pass through as they are.
 * The stream reader chooses by the payload's first byte: a zero leads to the output parser, while
 * JSON text and an empty payload go to the response reader.
 */
#include "protocol/message_frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "base/debug_text.h"
#include "protocol/message_samples.h"
#include "protocol/socket_pair.h"

namespace brindlex {
namespace {

using testing::SocketPair;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Frames the payload as it is, JSON or not, which lets the tests send empty, broken and all-zero
// payloads under a correct header.
void send_payload(int fd, std::string_view payload) {
  ASSERT_TRUE(write_json_frame(fd, payload)) << "payload of " << payload.size() << " bytes";
}

// Adds no header, so a test can send a length that disagrees with the bytes behind it.
void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Success becomes the text "no fault", so an unexpected success fails the comparison instead of
// reaching error(). It also takes Result<void>, which the write tests pass.
template <class T>
std::string fault_of(const Result<T>& result) {
  return result ? "no fault" : result.error().to_string();
}

TEST(MessageFramesTest, EnvelopeGoesOutAsOneCompactFrame) {
  SocketPair pair;
  ASSERT_TRUE(write_request_frame(pair.left.get(), Envelope{"tok", requests::List{}}));
  const std::string json = R"({"token":"tok","request":{"op":"list"}})";
  Result<std::string> payload = read_frame(pair.right.get());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, json);
  // One frame and no more: no newline and no second frame behind the payload.
  EXPECT_EQ(SocketPair::pending(pair.right.get()), 0u);
}

TEST(MessageFramesTest, EveryMessageKindTravelsIntact) {
  SocketPair pair;
  // Each message is read before the next is written, so the socket holds one at a time. Requests
  // go from left to right and responses come back the other way, which uses both directions of the
  // pair.
  for (const Request& request : testing::sample_requests()) {
    const Envelope envelope{"0123456789abcdef0123456789abcdef", request};
    ASSERT_TRUE(write_request_frame(pair.left.get(), envelope));
    Result<Envelope> read = read_request_envelope(pair.right.get());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, envelope);
  }
  for (const Response& response : testing::sample_responses()) {
    ASSERT_TRUE(write_response_frame(pair.right.get(), response));
    Result<Response> read = read_response(pair.left.get());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, response);
  }
}

TEST(MessageFramesTest, ReadersPutProtocolContextOnJsonFaultsOnly) {
  const std::string missing_id = R"({"token":"t","request":{"op":"snapshot"}})";
  // A missing op is placed at the request's closing brace, column 31 of 32, but a missing id at
  // the end of the envelope, which is why that column is computed from the text's size.
  const std::pair<std::string, std::string> envelope_cases[] = {
      {"", "invalid protocol JSON: EOF while parsing a value at line 1 column 0"},
      {"\x01", "invalid protocol JSON: expected value at line 1 column 1"},
      {missing_id, "invalid protocol JSON: missing field `id` at line 1 column " + std::to_string(missing_id.size())},
      {R"({"token":"t","request":{"id":7}})", "invalid protocol JSON: missing field `op` at line 1 column 31"},
  };
  for (const auto& [payload, message] : envelope_cases) {
    SocketPair pair;
    send_payload(pair.left.get(), payload);
    EXPECT_EQ(fault_of(read_request_envelope(pair.right.get())), message) << payload;
  }

  // The x is byte 14, right after the 13 bytes of {"type":"ok"}. The missing final_offset is
  // reported without a line and column, unlike the missing request members above.
  const std::pair<std::string, std::string> response_cases[] = {
      {"", "invalid protocol JSON: EOF while parsing a value at line 1 column 0"},
      {"\x01", "invalid protocol JSON: expected value at line 1 column 1"},
      {R"({"type":"ok"}x)", "invalid protocol JSON: trailing characters at line 1 column 14"},
      {R"({"type":"exited"})", "invalid protocol JSON: missing field `final_offset`"},
  };
  for (const auto& [payload, message] : response_cases) {
    SocketPair pair;
    // Sent twice because each of the two readers below consumes one frame. Both must give the same
    // text, which also shows that the stream reader hands an empty payload, and one starting with
    // 0x01, to the JSON reader.
    send_payload(pair.left.get(), payload);
    send_payload(pair.left.get(), payload);
    EXPECT_EQ(fault_of(read_response(pair.right.get())), message) << payload;
    EXPECT_EQ(fault_of(read_stream_message(pair.right.get())), message) << payload;
  }
}

TEST(MessageFramesTest, FrameFaultsComeUnchanged) {
  SocketPair pair;
  // The refused header is consumed and no payload follows it here, so the same pair can serve the
  // next reader from a frame boundary.
  send_raw(pair.left.get(), be32(8388609));
  EXPECT_EQ(fault_of(read_request_envelope(pair.right.get())), "frame claims 8388609 bytes, limit is 8388608");
  send_raw(pair.left.get(), be32(8388609));
  EXPECT_EQ(fault_of(read_response(pair.right.get())), "frame claims 8388609 bytes, limit is 8388608");
  send_raw(pair.left.get(), be32(8388609));
  EXPECT_EQ(fault_of(read_stream_message(pair.right.get())), "frame claims 8388609 bytes, limit is 8388608");
  // Each header claims 30 bytes. The stream then ends after 8 bytes of JSON, after 10 bytes of a
  // 17-byte output header, and after a whole header with 3 of the 13 data bytes due.
  const std::string cut_short[] = {
      be32(30) + "{\"type\":",
      be32(30) + std::string(10, '\0'),
      be32(30) + std::string(17, '\0') + "abc",
  };
  for (const std::string& bytes : cut_short) {
    SocketPair cut;
    send_raw(cut.left.get(), bytes);
    cut.left.reset();
    EXPECT_EQ(fault_of(read_stream_message(cut.right.get())), "failed to fill whole buffer");
  }
}

TEST(MessageFramesTest, ResponseReadAcceptsWhiteSpaceAroundTheDocument) {
  SocketPair pair;
  // Two spaces and a newline follow the document and are accepted, where the x in the earlier
  // response case is a fault.
  send_payload(pair.left.get(), "{\"type\":\"ok\"}  \n");
  Result<Response> read = read_response(pair.right.get());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, Response(responses::Ok{}));
}

TEST(MessageFramesTest, StreamMixesOutputFramesAndEvents) {
  SocketPair pair;
  // All five frames are queued before the first read, so a reader that takes a wrong number of
  // bytes spoils the messages that follow.
  ASSERT_TRUE(write_output_frame(pair.left.get(), 10, 15, "hello"));
  ASSERT_TRUE(write_response_frame(pair.left.get(), responses::Resized{120, 40, 2, "eA=="}));
  ASSERT_TRUE(write_output_frame(pair.left.get(), 15, 15, ""));
  // The zero first byte selects the output parser, and 16 bytes are one short of its header. The
  // whole payload has been consumed by the time parsing fails, so the next frame still reads
  // correctly.
  send_payload(pair.left.get(), std::string(16, '\0'));
  // One zero marker byte, eight big-endian bytes for start offset 1, eight for end offset 2, then
  // five data bytes that begin with a zero. The explicit length 22 keeps the literal from ending
  // at its first zero. The offsets differ by 1 while the data has 5 bytes, and the reader accepts
  // that.
  send_payload(pair.left.get(), std::string("\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02\0tail", 22));

  Result<StreamMessage> first = read_stream_message(pair.right.get());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, StreamMessage(OutputFrame{10, 15, "hello"}));
  Result<StreamMessage> event = read_stream_message(pair.right.get());
  ASSERT_TRUE(event) << event.error().to_string();
  EXPECT_EQ(*event, StreamMessage(Response(responses::Resized{120, 40, 2, "eA=="})));
  Result<StreamMessage> empty = read_stream_message(pair.right.get());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, StreamMessage(OutputFrame{15, 15, ""}));
  EXPECT_EQ(fault_of(read_stream_message(pair.right.get())), "invalid output frame");
  Result<StreamMessage> raw = read_stream_message(pair.right.get());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, StreamMessage(OutputFrame{1, 2, std::string("\0tail", 5)}));
}

// A message as a failure shows it: an output frame with its data quoted, a
// response in its debug form.
std::string shown(const StreamMessage& message) {
  // get_if gives null for the other alternative, so the std::get below is reached with a response
  // and cannot throw.
  if (const auto* output = std::get_if<OutputFrame>(&message)) {
    return DebugRecord("OutputFrame")
        .member("start_offset", std::to_string(output->start_offset))
        .member("end_offset", std::to_string(output->end_offset))
        .member("data", debug_quoted(output->data))
        .finish();
  }
  return debug_response(std::get<Response>(message));
}

// Output data of `length` bytes that differs from frame to frame and holds
// zero bytes, so a frame read with a neighbour's bytes cannot pass.
std::string patterned_data(std::size_t length) {
  std::string data(length, '\0');
  // Length 3 gives 93, 100, 107 and length 4 starts at 124. The mask keeps the low eight bits, so
  // length 9 starts at 279 - 256 = 23.
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((length * 31 + i * 7) & 0xff);
  return data;
}

// A JSON payload of exactly `length` bytes and the response it reads as: an
// error whose message fills the room or, below an error's 29 bytes, `ok`
// followed by white space.
std::pair<std::string, Response> json_payload_of_length(std::size_t length) {
  constexpr std::string_view around_message = R"({"type":"error","message":""})";
  // Length 29 leaves an empty message and length 64 a message of 35. The letter m needs no escape,
  // so each one adds exactly one byte.
  if (length >= around_message.size()) {
    const responses::Error error{std::string(length - around_message.size(), 'm')};
    std::string text;
    // EXPECT_TRUE, because ASSERT_TRUE returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(serialize_response(error, text));
    return {text, error};
  }
  // 13 bytes before padding, so the result matches the wanted length only from 13 up; the caller
  // starts at 17. Length 17 appends a tab, a carriage return, a newline and a space, picked by the
  // current size modulo 4.
  std::string text = R"({"type":"ok"})";
  while (text.size() < length) text.push_back(" \t\r\n"[text.size() % 4]);
  return {text, responses::Ok{}};
}

// Lengths on both sides of the 17-byte output head and of every
// small-buffer size a string implementation may grow through: a reader that
// takes one byte too many or too few here loses step for every frame after.
TEST(MessageFramesTest, StreamStaysInStepAtEveryLength) {
  SocketPair pair;
  struct Sent {
    std::string what;
    StreamMessage message;
  };
  std::vector<Sent> sent;
  std::uint64_t offset = 0;
  // Sends 65 output frames and, from length 17 on, a JSON payload after each, 48 in all.
  for (std::size_t length = 0; length <= 64; ++length) {
    // Offsets run on from frame to frame: the frame of length 3 covers 3 to 6, after 0 + 1 + 2
    // bytes before it.
    OutputFrame output{offset, offset + length, patterned_data(length)};
    offset += length;
    ASSERT_TRUE(write_output_frame(pair.left.get(), output.start_offset, output.end_offset, output.data));
    sent.push_back({"output frame of " + std::to_string(length) + " data bytes", std::move(output)});
    if (length < output_frame_header) continue;
    auto [text, response] = json_payload_of_length(length);
    ASSERT_EQ(text.size(), length);
    send_payload(pair.left.get(), text);
    sent.push_back({"JSON payload of " + std::to_string(length) + " bytes", std::move(response)});
  }
  // Some 5.6 KB in all: the socket holds it without a reader. Closed, so
  // that a reader out of step fails instead of waiting.
  pair.left.reset();

  // Stops at the first mismatch, since once the reader is out of step the later comparisons say
  // nothing.
  for (const Sent& expected : sent) {
    Result<StreamMessage> read = read_stream_message(pair.right.get());
    ASSERT_TRUE(read) << expected.what << ": " << read.error().to_string();
    ASSERT_TRUE(*read == expected.message) << expected.what << ": read " << shown(*read);
  }
  // All frames have been read, so the closed end must now give the end-of-stream fault; leftover
  // bytes could show up here as another message.
  EXPECT_EQ(fault_of(read_stream_message(pair.right.get())), "failed to fill whole buffer");
}

TEST(MessageFramesTest, MessagesThatCannotBeWrittenSendNothing) {
  SocketPair pair;
  // The message alone fills the limit; the 29 bytes around it bring the payload to 8388637.
  Result<void> too_long = write_response_frame(pair.left.get(), responses::Error{std::string(max_frame_payload, 'x')});
  EXPECT_EQ(fault_of(too_long), "frame exceeds 8388608 byte limit");

  // The byte 0xff occurs in no valid UTF-8 text, and the lone continuation byte 0x80 below is just
  // as invalid, so both paths fail during serialization.
  requests::Create create{"/bin/sh", {}, "/home/\xff", "sh", "", {}, 80, 24};
  EXPECT_EQ(fault_of(write_request_frame(pair.left.get(), Envelope{"t", create})),
            "path contains invalid UTF-8 characters");

  TerminalInfo broken = testing::sample_terminal(1);
  broken.cwd = "\x80";
  EXPECT_EQ(fault_of(write_response_frame(pair.left.get(), responses::Created{broken})),
            "path contains invalid UTF-8 characters");
  // One check for all three failed writes: not even a header reached the peer.
  EXPECT_EQ(SocketPair::pending(pair.right.get()), 0u);
}

TEST(MessageFramesTest, LargestResponseThatFitsIsSentWhole) {
  SocketPair pair;
  // {"type":"error","message":"..."} is 29 bytes around the message.
  const responses::Error largest{std::string(max_frame_payload - 29, 'm')};
  // 8388579 message bytes and the 29 around them fill the limit exactly. The writer needs its own
  // thread, since the frame is larger than the socket holds and the write waits for the reader.
  std::thread writer([&] { EXPECT_TRUE(write_response_frame(pair.left.get(), largest)); });
  Result<Response> read = read_response(pair.right.get());
  writer.join();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, Response(largest));
}

}  // namespace
}  // namespace brindlex
