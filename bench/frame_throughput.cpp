// Throughput of the frame codec over a Unix socket pair with a reader
// thread: (a) 16 KiB output frames written by write_output_frame and read by
// read_stream_message, against plain send/recv of the same bytes in the
// same run, and against write_output_frame taken by one plain receive
// (what the writer alone costs); (b) round trips of a small envelope (ping)
// answered by a pong, against plain send/recv of the same bytes.
// --bytes N sets the bytes of a run (1 GiB by default, whole 16 KiB
// chunks), --round-trips N the round trips (100,000). A frame that comes
// back wrong fails the bench.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/unique_fd.h"
#include "bench_options.h"
#include "protocol/message_frames.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 16 * 1024;
constexpr int rounds = 3;
// Set once by main from the command line, before any run.
std::size_t chunks = 64 * 1024;  // 1 GiB a run
int round_trips = 100000;

struct Pair {
  UniqueFd left;
  UniqueFd right;
};

Pair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  Pair pair;
  pair.left.reset(fds[0]);
  pair.right.reset(fds[1]);
  return pair;
}

[[noreturn]] void die(const char* what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.to_string().c_str());
  std::exit(1);
}

void send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      std::perror("send");
      std::exit(1);
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void receive_all(int fd, char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got <= 0) {
      std::perror("recv");
      std::exit(1);
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

double mb_per_s(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Seconds for `chunks` chunks through the socket, sent by `send_chunk` and
// taken by `receive_chunk` on a reader thread.
template <class Send, class Receive>
Clock::duration timed_transfer(Send send_chunk, Receive receive_chunk) {
  Pair pair = socket_pair();
  const auto start = Clock::now();
  std::thread reader([&] {
    for (std::size_t i = 0; i < chunks; ++i) receive_chunk(pair.right.get(), i);
  });
  for (std::size_t i = 0; i < chunks; ++i) send_chunk(pair.left.get(), i);
  reader.join();
  return Clock::now() - start;
}

Clock::duration raw_run(const std::string& chunk) {
  std::vector<char> buffer(chunk.size());
  return timed_transfer([&](int fd, std::size_t) { send_all(fd, chunk.data(), chunk.size()); },
                        [&](int fd, std::size_t) { receive_all(fd, buffer.data(), buffer.size()); });
}

Clock::duration frame_run(const std::string& chunk) {
  return timed_transfer(
      [&](int fd, std::size_t i) {
        const std::uint64_t start = i * chunk.size();
        if (auto sent = write_output_frame(fd, start, start + chunk.size(), chunk); !sent) die("write", sent.error());
      },
      [&](int fd, std::size_t i) {
        Result<StreamMessage> message = read_stream_message(fd);
        if (!message) die("read", message.error());
        const auto* output = std::get_if<OutputFrame>(&*message);
        if (!output || output->data.size() != chunk.size() || output->start_offset != i * chunk.size()) {
          std::fprintf(stderr, "frame %zu came back wrong\n", i);
          std::exit(1);
        }
      });
}

// write_output_frame taken by plain receives of the
// whole frame: the floor that no reader can pass.
Clock::duration writer_only_run(const std::string& chunk) {
  std::vector<char> frame(output_frame_header + 4 + chunk.size());
  return timed_transfer(
      [&](int fd, std::size_t) {
        if (auto sent = write_output_frame(fd, 0, chunk.size(), chunk); !sent) die("write", sent.error());
      },
      [&](int fd, std::size_t) { receive_all(fd, frame.data(), frame.size()); });
}

void output_throughput() {
  const std::string chunk(chunk_size, 'x');
  const std::size_t bytes = chunk_size * chunks;
  double raw = 0;
  double framed = 0;
  double writer_only = 0;
  for (int round = 0; round < rounds; ++round) {
    raw = std::max(raw, mb_per_s(bytes, raw_run(chunk)));
    framed = std::max(framed, mb_per_s(bytes, frame_run(chunk)));
    writer_only = std::max(writer_only, mb_per_s(bytes, writer_only_run(chunk)));
  }
  std::printf("output frames (16 KiB, %zu MiB a run, best of %d):\n", bytes >> 20, rounds);
  std::printf("  %-40s %8.0f MB/s\n", "raw send/recv", raw);
  std::printf("  %-40s %8.0f MB/s  ratio %.2f (goal >= 0.80)\n", "write_output_frame/read_stream_message", framed,
              framed / raw);
  std::printf("  %-40s %8.0f MB/s  ratio %.2f (the writer alone)\n", "write_output_frame/plain recv", writer_only,
              writer_only / raw);
}

// Plain send/recv of the same envelope and pong texts, each with its
// header: in one send, or in two like a JSON frame.
double raw_round_trips(const std::string& request, const std::string& answer, bool two_sends) {
  const auto send_message = [two_sends](int fd, const std::string& message) {
    const std::size_t first = two_sends ? 4 : message.size();
    send_all(fd, message.data(), first);
    send_all(fd, message.data() + first, message.size() - first);
  };
  Pair pair = socket_pair();
  std::thread server([&] {
    std::vector<char> buffer(request.size());
    for (int i = 0; i < round_trips; ++i) {
      receive_all(pair.right.get(), buffer.data(), buffer.size());
      send_message(pair.right.get(), answer);
    }
  });
  std::vector<char> buffer(answer.size());
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    send_message(pair.left.get(), request);
    receive_all(pair.left.get(), buffer.data(), buffer.size());
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  server.join();
  return round_trips / elapsed.count();
}

std::string framed_text(const std::string& text) { return std::string(4, '\0') + text; }

void ping_round_trips() {
  Pair pair = socket_pair();
  const Envelope ping{"0123456789abcdef0123456789abcdef", requests::Ping{}};
  const Response pong = responses::Pong{"0123456789abcdef0123456789abcdef", 4242, 7, {"rename"}};
  std::thread server([&] {
    for (int i = 0; i < round_trips; ++i) {
      Result<Envelope> request = read_request_envelope(pair.right.get());
      if (!request) die("server read", request.error());
      if (auto sent = write_response_frame(pair.right.get(), pong); !sent) die("server write", sent.error());
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    if (auto sent = write_request_frame(pair.left.get(), ping); !sent) die("client write", sent.error());
    Result<Response> answer = read_response(pair.left.get());
    if (!answer) die("client read", answer.error());
    if (!std::holds_alternative<responses::Pong>(*answer)) {
      std::fprintf(stderr, "unexpected answer: %s\n", debug_response(*answer).c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  server.join();
  std::string envelope_text;
  std::string pong_text;
  if (!serialize_envelope(ping, envelope_text) || !serialize_response(pong, pong_text)) std::exit(1);
  const double raw = raw_round_trips(framed_text(envelope_text), framed_text(pong_text), false);
  const double two_sends = raw_round_trips(framed_text(envelope_text), framed_text(pong_text), true);
  const double framed = round_trips / elapsed.count();
  std::printf("ping/pong round trips (%zu-byte envelope, %zu-byte pong):\n", envelope_text.size(), pong_text.size());
  std::printf("  %-40s %8.0f per second\n", "raw send/recv, one send a message", raw);
  std::printf("  %-40s %8.0f per second  ratio %.2f\n", "raw send/recv, two sends a message", two_sends,
              two_sends / raw);
  std::printf("  %-40s %8.0f per second  ratio %.2f\n", "envelope and pong frames", framed, framed / raw);
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  chunks = std::max<std::size_t>(1, options.count("--bytes", chunks * chunk_size) / chunk_size);
  round_trips = static_cast<int>(options.count("--round-trips", static_cast<std::size_t>(round_trips)));
  if (!options.finish("[--bytes N] [--round-trips N]")) return 2;
  output_throughput();
  ping_round_trips();
  return 0;
}
