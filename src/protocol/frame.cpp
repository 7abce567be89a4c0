#include "protocol/frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"

namespace brindlex {
namespace {

Result<void> receive_exact(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (got == 0) return fail("failed to fill whole buffer");
    buffer += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

// MSG_NOSIGNAL: a peer that has gone away is EPIPE, never SIGPIPE.
Result<void> send_exact(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (sent == 0) return fail("failed to write whole buffer");
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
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
  if (auto received = receive_exact(fd, header, sizeof header); !received) return fail(std::move(received).error());
  auto length = static_cast<std::uint32_t>(get_be(std::string_view(header, sizeof header)));
  if (length > max_frame_payload) {
    return fail(cat("frame claims ", length, " bytes, limit is ", max_frame_payload));
  }
  return length;
}

Error frame_too_large() { return Error(cat("frame exceeds ", max_frame_payload, " byte limit")); }

}  // namespace

Result<std::string> read_frame(int fd) {
  auto length = read_frame_length(fd);
  if (!length) return fail(std::move(length).error());
  std::string payload(*length, '\0');
  if (auto received = receive_exact(fd, payload.data(), *length); !received) return fail(std::move(received).error());
  return payload;
}

// The header part comes first so that the bulk of an output frame lands in
// its own buffer: copying it out of the payload would cost more than the
// extra receive, most of all where the copy's source and target alias.
Result<SubscriptionPayload> read_subscription_payload(int fd) {
  auto length = read_frame_length(fd);
  if (!length) return fail(std::move(length).error());
  char head[output_frame_header];
  const std::size_t head_size = std::min<std::size_t>(*length, output_frame_header);
  if (auto received = receive_exact(fd, head, head_size); !received) return fail(std::move(received).error());
  const std::string_view taken(head, head_size);

  if (is_output_payload(taken)) {
    if (head_size < output_frame_header) return fail("invalid output frame");
    OutputFrame frame{.start_offset = get_be(taken.substr(1, 8)), .end_offset = get_be(taken.substr(9, 8)), .data = {}};
    frame.data.assign(*length - output_frame_header, '\0');
    if (auto received = receive_exact(fd, frame.data.data(), frame.data.size()); !received) {
      return fail(std::move(received).error());
    }
    return SubscriptionPayload(std::move(frame));
  }
  std::string payload(*length, '\0');
  payload.replace(0, head_size, taken);
  if (auto received = receive_exact(fd, payload.data() + head_size, *length - head_size); !received) {
    return fail(std::move(received).error());
  }
  return SubscriptionPayload(std::move(payload));
}

Result<void> write_json_frame(int fd, std::string_view json) {
  if (json.size() > max_frame_payload) return fail(frame_too_large());
  char header[4];
  put_be32(header, static_cast<std::uint32_t>(json.size()));
  if (auto sent = send_exact(fd, header, sizeof header); !sent) return sent;
  return send_exact(fd, json.data(), json.size());
}

Result<void> write_output_frame(int fd, std::uint64_t start_offset, std::uint64_t end_offset,
                                std::string_view data) {
  if (data.size() > UINT64_MAX - output_frame_header) return fail("output frame length overflow");
  if (data.size() > max_output_frame_data) return fail(frame_too_large());

  char length[4];
  put_be32(length, static_cast<std::uint32_t>(data.size() + output_frame_header));
  const char kind = static_cast<char>(output_frame_kind);
  char start[8];
  char end[8];
  put_be64(start, start_offset);
  put_be64(end, end_offset);

  const std::string_view parts[] = {{length, 4}, {&kind, 1}, {start, 8}, {end, 8}, data};
  for (std::string_view part : parts) {
    if (auto sent = send_exact(fd, part.data(), part.size()); !sent) return sent;
  }
  return {};
}

Result<OutputFrame> parse_output_frame(std::string_view payload) {
  if (payload.size() < output_frame_header) return fail("invalid output frame");
  return OutputFrame{
      .start_offset = get_be(payload.substr(1, 8)),
      .end_offset = get_be(payload.substr(9, 8)),
      .data = std::string(payload.substr(output_frame_header)),
  };
}

}  // namespace brindlex
