#include "protocol/frame.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "base/strings.h"

namespace brindlex {
namespace {

// Fills every part in order; a gathered receive lets the head of a frame
// and its bulk arrive in one system call, each in its own buffer.
template <std::size_t N>
Result<void> receive_exact(int fd, const std::array<std::span<char>, N>& parts) {
  std::array<iovec, N> vectors;
  for (std::size_t i = 0; i < N; ++i) vectors[i] = iovec{parts[i].data(), parts[i].size()};
  std::span<iovec> unfilled(vectors);
  while (true) {
    while (!unfilled.empty() && unfilled.front().iov_len == 0) unfilled = unfilled.subspan(1);
    if (unfilled.empty()) return {};
    msghdr message{};
    message.msg_iov = unfilled.data();
    message.msg_iovlen = unfilled.size();
    ssize_t got = ::recvmsg(fd, &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (got == 0) return fail("failed to fill whole buffer");
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      const std::size_t taken = std::min(left, unfilled.front().iov_len);
      unfilled.front().iov_base = static_cast<char*>(unfilled.front().iov_base) + taken;
      unfilled.front().iov_len -= taken;
      left -= taken;
      if (unfilled.front().iov_len == 0) unfilled = unfilled.subspan(1);
    }
  }
}

Result<void> receive_exact(int fd, std::span<char> buffer) {
  return receive_exact(fd, std::array<std::span<char>, 1>{buffer});
}

// Bytes the peer has sent that wait in the socket; 0 when it cannot tell.
std::size_t queued_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Beyond what is already queued, a payload is received in steps that
// double from a page to 64 KiB.
constexpr std::size_t first_receive_step = 4096;
constexpr std::size_t last_receive_step = 64 * 1024;

// Receives `head` in full, then `length` bytes into `body`, which grows as
// they arrive: a header's claim is never allocated ahead of the bytes, so a
// peer that sends a header and waits costs a page. What the peer has sent
// already is taken in one step, so a frame that has arrived whole is
// received at once, into a buffer of its size.
Result<void> receive_growing(int fd, std::span<char> head, std::string& body, std::size_t length) {
  body.clear();
  do {
    const std::size_t filled = body.size();
    const std::size_t queued = queued_bytes(fd);
    const std::size_t arrived = queued > head.size() ? queued - head.size() : 0;
    const std::size_t step = std::max(std::clamp(filled, first_receive_step, last_receive_step), arrived);
    body.resize(filled + std::min(step, length - filled));
    RETURN_IF_ERROR(receive_exact(fd, std::array<std::span<char>, 2>{head, std::span<char>(body).subspan(filled)}));
    head = {};
  } while (body.size() < length);
  return {};
}

// The parts of one frame leave in one gathered send: the bytes on the wire
// are those of one send per part, without a system call for each header
// field. MSG_NOSIGNAL: a peer that has gone away is EPIPE, never SIGPIPE.
template <std::size_t N>
Result<void> send_exact(int fd, const std::array<std::string_view, N>& parts) {
  std::array<iovec, N> vectors;
  for (std::size_t i = 0; i < N; ++i) {
    vectors[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  std::span<iovec> unsent(vectors);
  auto drop_sent = [&](std::size_t sent) {
    while (!unsent.empty() && sent >= unsent.front().iov_len) {
      sent -= unsent.front().iov_len;
      unsent = unsent.subspan(1);
    }
    if (!unsent.empty()) {
      unsent.front().iov_base = static_cast<char*>(unsent.front().iov_base) + sent;
      unsent.front().iov_len -= sent;
    }
  };
  drop_sent(0);  // skips empty parts, so K = 0 sends nothing
  while (!unsent.empty()) {
    msghdr message{};
    message.msg_iov = unsent.data();
    message.msg_iovlen = unsent.size();
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (sent == 0) return fail("failed to write whole buffer");
    drop_sent(static_cast<std::size_t>(sent));
  }
  return {};
}

void put_be32(char* out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
}

void put_be64(char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
}

std::uint64_t get_be(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
  return value;
}

// The length from a frame header, refused over the limit.
Result<std::uint32_t> read_frame_length(int fd) {
  char header[4];
  RETURN_IF_ERROR(receive_exact(fd, header));
  auto length = static_cast<std::uint32_t>(get_be(std::string_view(header, sizeof header)));
  if (length > max_frame_payload) {
    return fail(cat("frame claims ", length, " bytes, limit is ", max_frame_payload));
  }
  return length;
}

// The one reading of an output frame's head, for a payload from memory and
// for one received in two parts alike.
OutputFrame output_frame_from(std::string_view head, std::string data) {
  return OutputFrame{
      .start_offset = get_be(head.substr(1, 8)), .end_offset = get_be(head.substr(9, 8)), .data = std::move(data)};
}

}  // namespace

Error frame_too_large() { return Error(cat("frame exceeds ", max_frame_payload, " byte limit")); }

Error too_large_to_send(std::string_view what, std::optional<std::size_t> bytes) {
  const std::string size = bytes ? std::to_string(*bytes) : cat("more than ", max_frame_payload);
  return frame_too_large().context(cat("failed to send the ", what, " of ", size, " bytes"));
}

Result<std::string> read_frame(int fd) {
  ASSIGN_OR_RETURN(std::uint32_t length, read_frame_length(fd));
  std::string payload;
  RETURN_IF_ERROR(receive_growing(fd, {}, payload, length));
  return payload;
}

// The head of the payload and its bulk arrive in separate buffers, so an
// output frame's data lands in place: copying it out of one payload buffer
// would cost more than the frame's whole transfer where source and target
// alias in the cache. Only a JSON payload is joined, and those are small.
Result<SubscriptionPayload> read_subscription_payload(int fd) {
  ASSIGN_OR_RETURN(std::uint32_t length, read_frame_length(fd));
  if (length < output_frame_header) {
    std::string payload;
    RETURN_IF_ERROR(receive_growing(fd, {}, payload, length));
    if (is_output_payload(payload)) return fail("invalid output frame");
    return SubscriptionPayload(std::move(payload));
  }
  char head[output_frame_header];
  // Exactly the count: every receive fills its whole buffer, so a byte more
  // would be the start of the next frame.
  std::string rest;
  RETURN_IF_ERROR(receive_growing(fd, head, rest, length - output_frame_header));
  const std::string_view taken(head, sizeof head);
  if (is_output_payload(taken)) return SubscriptionPayload(output_frame_from(taken, std::move(rest)));
  return SubscriptionPayload(std::string(taken) + rest);
}

Result<void> write_json_frame(int fd, std::string_view json) {
  if (json.size() > max_frame_payload) return fail(frame_too_large());
  char header[4];
  put_be32(header, static_cast<std::uint32_t>(json.size()));
  return send_exact(fd, std::array<std::string_view, 2>{std::string_view(header, sizeof header), json});
}

Result<void> write_output_frame(int fd, std::uint64_t start_offset, std::uint64_t end_offset, std::string_view data) {
  if (data.size() > UINT64_MAX - output_frame_header) return fail("output frame length overflow");
  if (data.size() > max_output_frame_data) return fail(frame_too_large());

  char length[4];
  put_be32(length, static_cast<std::uint32_t>(data.size() + output_frame_header));
  const char kind = static_cast<char>(output_frame_kind);
  char start[8];
  char end[8];
  put_be64(start, start_offset);
  put_be64(end, end_offset);

  return send_exact(fd, std::array<std::string_view, 5>{std::string_view(length, 4), std::string_view(&kind, 1),
                                                        std::string_view(start, 8), std::string_view(end, 8), data});
}

Result<OutputFrame> parse_output_frame(std::string_view payload) {
  if (payload.size() < output_frame_header) return fail("invalid output frame");
  return output_frame_from(payload.substr(0, output_frame_header), std::string(payload.substr(output_frame_header)));
}

}  // namespace brindlex
