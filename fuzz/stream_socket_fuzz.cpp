// Sends a run of payloads framed back to back through a socket pair and
// reads them with read_stream_message: each message read must be what
// parse_stream_message makes of the same payload in memory, a fault by the
// same text, and the stream must end right after the last frame. A reader
// that takes one byte too many or too few for some length is out of step
// from there on, which the next comparison sees.
//
// The input is a list of payloads, each a length and that many bytes: one
// length byte up to 127, or two bytes, the first with its high bit set, for
// up to 32767. A last payload cut short by the end of the input goes out
// cut short, under the length it announces, and must read as a stream that
// ended inside a frame.
//
// A writer thread sends while the reader reads, so an input larger than the
// socket's buffer cannot deadlock.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "protocol/message_frames.h"

using namespace brindlex;

namespace {

constexpr std::string_view ended_inside_frame = "failed to fill whole buffer";

struct Input {
  std::vector<std::string_view> payloads;
  // The announced length and the bytes that follow it, when the input
  // ends inside the last payload.
  std::optional<std::pair<std::uint32_t, std::string_view>> cut_short;
};

Input split_payloads(std::string_view input) {
  Input split;
  while (!input.empty()) {
    std::size_t length = static_cast<std::uint8_t>(input[0]);
    std::size_t length_bytes = 1;
    if (length & 0x80) {
      length = (length & 0x7f) << 8;
      if (input.size() > 1) length |= static_cast<std::uint8_t>(input[1]);
      length_bytes = 2;
    }
    input.remove_prefix(std::min(length_bytes, input.size()));
    if (input.size() < length) {
      split.cut_short.emplace(static_cast<std::uint32_t>(length), input);
      break;
    }
    split.payloads.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  return split;
}

void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The bytes on the wire, framed by hand so that the reader is checked
// against the frame layout itself rather than against our writers.
std::string wire_bytes(const Input& input) {
  std::string wire;
  for (std::string_view payload : input.payloads) {
    append_be32(wire, static_cast<std::uint32_t>(payload.size()));
    wire.append(payload);
  }
  if (input.cut_short) {
    append_be32(wire, input.cut_short->first);
    wire.append(input.cut_short->second);
  }
  return wire;
}

// Sends every byte, then closes: the reader sees the end of the stream.
void send_and_close(UniqueFd fd, const std::string& wire) {
  std::string_view unsent(wire);
  while (!unsent.empty()) {
    const ssize_t sent = ::send(fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the reader has gone; it has failed already
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string fault_text(const Result<StreamMessage>& result) { return result ? "" : result.error().to_string(); }

void expect_same(const Result<StreamMessage>& from_socket, const Result<StreamMessage>& from_memory) {
  if (from_socket.has_value() != from_memory.has_value()) __builtin_trap();
  if (from_socket ? !(*from_socket == *from_memory) : fault_text(from_socket) != fault_text(from_memory)) {
    __builtin_trap();
  }
}

void expect_end_inside_frame(const Result<StreamMessage>& from_socket) {
  if (from_socket || fault_text(from_socket) != ended_inside_frame) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = split_payloads(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string wire = wire_bytes(input);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  UniqueFd reading(fds[0]);
  UniqueFd writing(fds[1]);
  Result<NamedThread> writer = NamedThread::start(
      "fuzz-writer", [fd = std::move(writing), &wire]() mutable { send_and_close(std::move(fd), wire); });
  if (!writer) __builtin_trap();

  for (std::string_view payload : input.payloads) {
    expect_same(read_stream_message(reading.get()), parse_stream_message(payload));
  }
  expect_end_inside_frame(read_stream_message(reading.get()));
  if (writer->join() != ThreadEnd::Normal) __builtin_trap();
  return 0;
}
