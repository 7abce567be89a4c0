/*
 * Exercises the framing over a connected pair of sockets: a four-byte big-endian length followed
 * by the payload, which is either JSON or an output frame with a 17-byte header. Raw bytes are
 * sent where the test needs control over pieces, false lengths or early ends, and the write
 * functions are used elsewhere. Frames too big for the socket's buffer are written from a second
 * thread while the test reads. Several tests also check how many bytes stay queued, which shows
 * exactly how much was read or sent.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "protocol/socket_pair.h"

namespace brindlex {
namespace {

using testing::SocketPair;

// An ASSERT here leaves only this helper, not the test that called it. MSG_NOSIGNAL turns a closed
// peer into a failed send instead of a SIGPIPE.
void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Shifting gives the same byte order on any host: 8388609 is 0x00800001 and becomes 00 80 00 01.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(FrameTest, ReadsFrameAtTheLimitInFull) {
  SocketPair pair;
  std::string payload(max_frame_payload, 'x');
  std::thread writer([&] { ASSERT_TRUE(write_json_frame(pair.left.get(), payload)); });
  Result<std::string> read = read_frame(pair.right.get());
  // Joined before the first ASSERT, because an early return with the thread still joinable would
  // call std::terminate.
  writer.join();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), max_frame_payload);
}

// Frames of every size around the buffer's growth steps, sent back to back
// in pieces of odd sizes with pauses between, so that each read finds part
// of its payload queued, the rest still to come, and the next frame behind.
TEST(FrameTest, PayloadsArrivingInPiecesAreReadWholeAndInStep) {
  const std::size_t sizes[] = {1, 4095, 4096, 4097, 8193, 65536, 65537, 300000, 17, 0};
  std::string stream;
  std::vector<std::string> payloads;
  for (std::size_t size : sizes) {
    std::string payload(size, '\0');
    // The letters depend on both position and size, so bytes that are shifted or taken from a
    // neighbouring frame show up. The size 17 starts with "r", the size 1 with "b".
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    stream += be32(static_cast<std::uint32_t>(size)) + payload;
    payloads.push_back(std::move(payload));
  }
  SocketPair pair;
  std::thread writer([&] {
    // The position advances by the piece just sent before the next size is worked out: 1, 4, 13,
    // 40, 121 and so on, at most 9973. The last piece is cut to what remains by substr.
    for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece * 3 % 9973 + 1) {
      send_raw(pair.left.get(), std::string_view(stream).substr(at, piece));
      if (piece % 5 == 0) std::this_thread::yield();
    }
  });
  for (const std::string& expected : payloads) {
    Result<std::string> read = read_frame(pair.right.get());
    ASSERT_TRUE(read) << expected.size() << ": " << read.error().to_string();
    ASSERT_EQ(*read, expected) << expected.size();
  }
  writer.join();
  EXPECT_EQ(SocketPair::pending(pair.right.get()), 0u);
}

TEST(FrameTest, RefusesHeaderOverTheLimitWithoutReadingPayload) {
  SocketPair pair;
  // The claimed length is one over the limit. Three bytes must still be queued afterwards, so only
  // the header was taken.
  send_raw(pair.left.get(), be32(8388609) + "abc");
  Result<std::string> read = read_frame(pair.right.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "frame claims 8388609 bytes, limit is 8388608");
  EXPECT_EQ(SocketPair::pending(pair.right.get()), 3u);
}

TEST(FrameTest, ZeroLengthFrameIsAnEmptyPayload) {
  SocketPair pair;
  send_raw(pair.left.get(), be32(0));
  Result<std::string> read = read_frame(pair.right.get());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(FrameTest, PeerClosingEarlyFailsToFillBuffer) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // Each case opens with a whole frame, so the first read succeeds and the second meets the end:
  // with 0 of 4 header bytes, 2 of 4, or 2 of 5 payload bytes. The explicit length keeps the two
  // zero bytes, which would otherwise end the literal.
  const Case cases[] = {
      {"between frames", be32(2) + "ok"},
      {"inside the header", be32(2) + "ok" + std::string("\0\0", 2)},
      {"inside the payload", be32(2) + "ok" + be32(5) + "ab"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    send_raw(pair.left.get(), c.sent);
    // Closing this end lets the reader see the end of the stream after the queued bytes; while it
    // stayed open, the second read would wait for more.
    pair.left.reset();
    ASSERT_TRUE(read_frame(pair.right.get())) << c.name;
    Result<std::string> second = read_frame(pair.right.get());
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(second.error().to_string(), "failed to fill whole buffer") << c.name;
  }
}

TEST(FrameTest, OutputFrameTravelsWithItsOffsets) {
  SocketPair pair;
  ASSERT_TRUE(write_output_frame(pair.left.get(), 7, 12, "hello"));
  Result<std::string> payload = read_frame(pair.right.get());
  ASSERT_TRUE(payload);
  // 17 bytes of header and 5 of data.
  EXPECT_EQ(payload->size(), 22u);
  ASSERT_TRUE(is_output_payload(*payload));
  Result<OutputFrame> frame = parse_output_frame(*payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (OutputFrame{7, 12, "hello"}));
}

TEST(FrameTest, OutputFramePayloadNeedsItsHeader) {
  // The header alone is a valid frame without data; one byte less is refused.
  Result<OutputFrame> empty_data = parse_output_frame(std::string(17, '\0'));
  ASSERT_TRUE(empty_data);
  EXPECT_TRUE(empty_data->data.empty());
  Result<OutputFrame> short_frame = parse_output_frame(std::string(16, '\0'));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().to_string(), "invalid output frame");
}

TEST(FrameTest, LargestOutputFrameFillsTheLimit) {
  SocketPair pair;
  std::string data(max_output_frame_data, 'y');
  std::thread writer([&] { ASSERT_TRUE(write_output_frame(pair.left.get(), 0, data.size(), data)); });
  Result<std::string> payload = read_frame(pair.right.get());
  writer.join();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), max_frame_payload);
}

TEST(FrameTest, OversizedWritesSendNothing) {
  SocketPair pair;
  // One byte over what fits beside the header. The size must be checked before anything is sent,
  // or the peer would be left with part of a frame, and the count of 0 at the end confirms it for
  // both writers.
  std::string data(max_output_frame_data + 1, 'z');
  Result<void> output = write_output_frame(pair.left.get(), 0, 0, data);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().to_string(), "frame exceeds 8388608 byte limit");

  Result<void> json = write_json_frame(pair.left.get(), std::string(max_frame_payload + 1, ' '));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().to_string(), "frame exceeds 8388608 byte limit");
  EXPECT_EQ(SocketPair::pending(pair.right.get()), 0u);
}

TEST(FrameTest, WritingToClosedPeerIsEpipeNotSignal) {
  SocketPair pair;
  pair.right.reset();
  // SIGPIPE keeps its default disposition here: a signal would end the test program.
  Result<void> sent = write_json_frame(pair.left.get(), R"({"type":"ok"})");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_error(), EPIPE);
  // The output writer is tried separately, so that both ways of sending are known to report the
  // error.
  Result<void> output = write_output_frame(pair.left.get(), 0, 1, "x");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().os_error(), EPIPE);
}

}  // namespace
}  // namespace brindlex
