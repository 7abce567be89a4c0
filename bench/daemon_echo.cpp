// Keystroke echo end to end: one byte written with Request::Write on a
// fresh connection (as the client library does for every request) to a cat
// child on a raw terminal of a real daemon, until its echo arrives as an
// output frame on the controller's subscription over the socket; 10,000
// times. Beside it, in the same loop so that both meet the same load of a
// shared machine: the same round trip through a TerminalRegistry in this
// process (write and subscription without a socket), the same child on a
// bare pseudo-terminal written and read by this thread (what the terminal
// and cat cost), a Ping on a fresh connection (what connecting, the accept
// and a connection thread cost), and one byte to a thread of this process
// and back over a socket pair (what waking another thread costs here, two
// wake-ups a round trip). Every echo through a terminal passes the actor's
// 1 ms output batch window; the bare one does not. --echoes N sets how many
// round trips; a lost echo or a child that never gets ready fails the
// bench.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "daemon_support.h"
#include "pty/command.h"
#include "pty/pty_pair.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_round_trips = 10000;
const std::string controller_id = "bench-echo";
const std::vector<std::string> echo_args = {"-c", "stty raw -echo; printf ready; exec cat"};

// Reads the subscription until an output frame holds `byte`; false on the
// end of the stream or its 10 s receive time-out.
bool await_socket_echo(int stream, char byte) {
  for (;;) {
    Result<StreamMessage> message = read_stream_message(stream);
    if (!message) {
      std::fprintf(stderr, "stream: %s\n", message.error().to_string().c_str());
      return false;
    }
    if (auto* output = std::get_if<OutputFrame>(&*message)) {
      if (output->data.find(byte) != std::string::npos) return true;
    }
  }
}

bool await_registry_echo(const Attachment& attachment, char byte) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (auto event = attachment.events().recv_until(deadline)) {
    if (auto* output = std::get_if<events::Output>(&*event)) {
      if (output->data.find(byte) != std::string::npos) return true;
    }
  }
  return false;
}

// cat on a raw pseudo-terminal of its own, its master written and read
// here without any thread between.
struct BarePty {
  PtyWriter writer;
  PtyReader reader;
  Child child;

  static Result<BarePty> start() {
    Result<PtyPair> pair = open_pty(PtySize{24, 80});
    if (!pair) return fail(std::move(pair.error()));
    CommandSpec command;
    command.program = "/bin/sh";
    command.args = echo_args;
    Result<Child> child = spawn_command(pair->slave, command);
    if (!child) return fail(std::move(child.error()));
    pair->slave.release();
    Result<PtyReader> reader = pair->master.clone_reader();
    if (!reader) return fail(std::move(reader.error()));
    Result<PtyWriter> writer = pair->master.take_writer();
    if (!writer) return fail(std::move(writer.error()));
    BarePty pty{std::move(*writer), std::move(*reader), std::move(*child)};
    if (!pty.await('y')) return fail("the bare terminal's cat never got ready");
    return pty;
  }

  bool await(char byte) {
    std::vector<char> buffer(256);
    for (;;) {
      Result<std::size_t> n = reader.read(buffer);
      if (!n) {
        if (n.error().os_error() == EINTR) continue;
        std::fprintf(stderr, "bare terminal: %s\n", n.error().to_string().c_str());
        return false;
      }
      if (*n == 0) return false;
      if (std::string_view(buffer.data(), *n).find(byte) != std::string_view::npos) return true;
    }
  }

  bool echo(char byte) { return writer.write_all(std::string_view(&byte, 1)) && await(byte); }

  // A raw terminal has no end-of-file character: cat goes by the hang-up.
  void finish() {
    (void)child.killer().hangup();
    (void)child.wait();
  }
};

// A thread that sends back every byte it receives on a socket pair.
class ByteMirror {
 public:
  static Result<std::unique_ptr<ByteMirror>> start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return fail(Error::from_errno("socketpair", errno));
    auto mirror = std::unique_ptr<ByteMirror>(new ByteMirror(UniqueFd(fds[0]), UniqueFd(fds[1])));
    mirror->thread_ = std::thread([raw = mirror.get()] { raw->reflect(); });
    return mirror;
  }
  ByteMirror(const ByteMirror&) = delete;
  ByteMirror& operator=(const ByteMirror&) = delete;
  // Closing our end ends the mirror's receive.
  ~ByteMirror() {
    near_.reset();
    if (thread_.joinable()) thread_.join();
  }

  bool round_trip(char byte) {
    return ::send(near_.get(), &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(near_.get(), &byte, 1, 0) == 1;
  }

 private:
  ByteMirror(UniqueFd near, UniqueFd far) : near_(std::move(near)), far_(std::move(far)) {}

  void reflect() {
    char byte;
    while (::recv(far_.get(), &byte, 1, 0) == 1) {
      if (::send(far_.get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  UniqueFd near_;
  UniqueFd far_;
  std::thread thread_;
};

struct Figures {
  std::vector<double> microseconds;
  void add(BenchClock::time_point start) { microseconds.push_back(seconds_since(start) * 1e6); }
  double at(double fraction) const { return percentile(microseconds, fraction); }
};

void print_figures(const char* name, const Figures& figures) {
  std::printf("  %-34s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %8.1f us\n", name, figures.at(0.5),
              figures.at(0.9), figures.at(0.99), figures.at(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const int round_trips = static_cast<int>(options.count("--echoes", default_round_trips));
  if (!options.finish("[--echoes N]")) return 2;
  BenchDirs dirs;
  Result<OwnedBenchDaemon> owned = start_owned_daemon(dirs, "echo");
  if (!owned) {
    std::fprintf(stderr, "%s\n", owned.error().to_string().c_str());
    return 1;
  }
  const ServiceHandle handle = owned->daemon.handle();

  requests::Create create;
  create.program = "/bin/sh";
  create.args = echo_args;
  create.cols = 80;
  create.rows = 24;
  Result<TerminalInfo> remote = client_create(handle, create);
  if (!remote) {
    std::fprintf(stderr, "create: %s\n", remote.error().to_string().c_str());
    return 1;
  }
  Result<AttachedStream> stream = client_subscribe(handle, remote->id, 0, controller_id, Role::Controller, false);
  if (!stream) {
    std::fprintf(stderr, "subscribe: %s\n", stream.error().to_string().c_str());
    return 1;
  }
  const timeval receive_timeout{10, 0};
  ::setsockopt(stream->connection.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
  if (stream->replay.find("ready") == std::string::npos && !await_socket_echo(stream->connection.get(), 'y')) {
    std::fprintf(stderr, "the daemon's terminal: its cat never got ready\n");
    return 1;
  }

  TerminalRegistry registry;
  TerminalCreate local_request;
  local_request.program = "/bin/sh";
  local_request.args = echo_args;
  local_request.cols = 80;
  local_request.rows = 24;
  Result<TerminalInfo> local = registry.create_terminal(local_request);
  if (!local) {
    std::fprintf(stderr, "registry create: %s\n", local.error().to_string().c_str());
    return 1;
  }
  Result<Attachment> attachment = registry.subscribe_terminal(local->id, 0, controller_id, Role::Controller, false);
  if (!attachment) {
    std::fprintf(stderr, "registry subscribe: %s\n", attachment.error().to_string().c_str());
    return 1;
  }
  if (attachment->replay().data.find("ready") == std::string::npos && !await_registry_echo(*attachment, 'y')) {
    std::fprintf(stderr, "the registry's terminal: its cat never got ready\n");
    return 1;
  }

  Result<BarePty> bare = BarePty::start();
  if (!bare) {
    std::fprintf(stderr, "bare terminal: %s\n", bare.error().to_string().c_str());
    return 1;
  }

  Figures socket_echo;
  Figures write_answered;  // the socket echo's Request::Write until its Ok
  Figures registry_echo;
  Figures bare_echo;
  Figures ping;
  Figures thread_round_trip;
  Result<std::unique_ptr<ByteMirror>> mirror = ByteMirror::start();
  if (!mirror) {
    std::fprintf(stderr, "byte mirror: %s\n", mirror.error().to_string().c_str());
    return 1;
  }
  const std::optional<std::string> controller = controller_id;
  for (int i = 0; i < round_trips; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    auto start = BenchClock::now();
    if (Result<void> written = client_write(handle, remote->id, controller, std::string(1, byte)); !written) {
      std::fprintf(stderr, "write %d: %s\n", i, written.error().to_string().c_str());
      return 1;
    }
    write_answered.add(start);
    if (!await_socket_echo(stream->connection.get(), byte)) {
      std::fprintf(stderr, "socket echo %d lost\n", i);
      return 1;
    }
    socket_echo.add(start);

    start = BenchClock::now();
    if (Result<void> written = registry.write_terminal(local->id, controller, std::string(1, byte)); !written) {
      std::fprintf(stderr, "registry write %d: %s\n", i, written.error().to_string().c_str());
      return 1;
    }
    if (!await_registry_echo(*attachment, byte)) {
      std::fprintf(stderr, "registry echo %d lost\n", i);
      return 1;
    }
    registry_echo.add(start);

    start = BenchClock::now();
    if (!bare->echo(byte)) {
      std::fprintf(stderr, "bare echo %d lost\n", i);
      return 1;
    }
    bare_echo.add(start);

    start = BenchClock::now();
    if (Result<Response> pong = round_trip_request(handle, requests::Ping{}); !pong) {
      std::fprintf(stderr, "ping %d: %s\n", i, pong.error().to_string().c_str());
      return 1;
    }
    ping.add(start);

    start = BenchClock::now();
    if (!(*mirror)->round_trip(byte)) {
      std::fprintf(stderr, "byte %d to another thread lost\n", i);
      return 1;
    }
    thread_round_trip.add(start);
  }

  bare->finish();
  std::printf("round trips: %d of each, interleaved\n", round_trips);
  print_figures("echo through the daemon's socket", socket_echo);
  print_figures("  of which the write until its Ok", write_answered);
  print_figures("echo through a registry in-process", registry_echo);
  print_figures("echo on a bare pseudo-terminal", bare_echo);
  print_figures("ping on a fresh connection", ping);
  print_figures("a byte to another thread and back", thread_round_trip);
  std::printf("socket echo: p50 %.2f ms (goal < 1.5 ms), p99 %.2f ms (goal < 3 ms)\n", socket_echo.at(0.5) / 1e3,
              socket_echo.at(0.99) / 1e3);
  std::printf("ratio socket/registry: p50 %.2f, p99 %.2f\n", socket_echo.at(0.5) / registry_echo.at(0.5),
              socket_echo.at(0.99) / registry_echo.at(0.99));
  std::printf("socket p50 - registry p50: %.1f us (ping p50 %.1f us)\n", socket_echo.at(0.5) - registry_echo.at(0.5),
              ping.at(0.5));
  std::printf("registry p50 - bare p50 - 1 ms batch window: %.1f us (the engine's threads)\n",
              registry_echo.at(0.5) - bare_echo.at(0.5) - 1000.0);
  return 0;
}
