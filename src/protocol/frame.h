// Frames on a connected Unix stream socket: a four-byte big-endian length,
// then that many payload bytes. A payload is one compact JSON document or,
// on a subscription, an output frame (kind byte 0x00, two big-endian 64-bit
// offsets, raw bytes).
//
// The codec keeps no state, never closes the descriptor and takes no lock.
// A connection may have one reader and one writer at a time: a frame is
// several sends and several receives. After any failure the stream is out
// of step and the caller closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace brindlex {

inline constexpr std::uint32_t max_frame_payload = 8388608;
inline constexpr std::size_t output_frame_header = 17;
inline constexpr std::size_t max_output_frame_data = max_frame_payload - output_frame_header;
inline constexpr std::uint8_t output_frame_kind = 0x00;

struct OutputFrame {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string data;
  friend bool operator==(const OutputFrame&, const OutputFrame&) = default;
};

// "frame exceeds 8388608 byte limit": why a payload over the limit is not
// sent.
Error frame_too_large();

// The refusal of a message (`what`: "snapshot answer", "resized event")
// whose JSON takes `bytes` bytes, with frame_too_large() as its cause:
// "failed to send the snapshot answer of 114352219 bytes: frame exceeds
// 8388608 byte limit". Without a count it says "of more than 8388608
// bytes", for a message whose building stopped once it could not fit.
Error too_large_to_send(std::string_view what, std::optional<std::size_t> bytes);

// One payload; the length is checked against the limit before anything is
// allocated, and the buffer then grows as the bytes arrive, so memory
// follows what the peer sent, not what its header claims.
Result<std::string> read_frame(int fd);

// Sends `json` as one frame; refuses a text over the limit before sending.
Result<void> write_json_frame(int fd, std::string_view json);

// Sends an output frame straight from `data`: one gathered send, nothing
// copied.
Result<void> write_output_frame(int fd, std::uint64_t start_offset, std::uint64_t end_offset, std::string_view data);

// A payload that begins with the output kind byte, as an OutputFrame.
Result<OutputFrame> parse_output_frame(std::string_view payload);

// One payload as a subscription delivers it: an output frame, its data
// received straight into its own buffer (no copy of the bytes), or any other
// payload whole. Fails as read_frame does, and with "invalid output frame"
// for an output payload shorter than its header.
using SubscriptionPayload = std::variant<OutputFrame, std::string>;
Result<SubscriptionPayload> read_subscription_payload(int fd);

// Whether a payload read on a subscription is an output frame.
inline bool is_output_payload(std::string_view payload) {
  return !payload.empty() && static_cast<std::uint8_t>(payload.front()) == output_frame_kind;
}

}  // namespace brindlex
