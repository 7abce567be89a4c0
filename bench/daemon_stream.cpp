// Output streaming through the daemon's socket: the 64 MiB stream of
// bench_terminal_throughput, printed by cat in a 120x40 terminal of a real
// daemon and read by an observer subscribed over the socket, frame by
// frame until Exited; against the same stream through an observer of a
// TerminalRegistry in this process, measured in the same run. The rounds
// alternate the two, so both meet the same load of a shared machine.
//
// The child prints a ready mark once its terminal is raw, then waits for
// one byte before it prints the stream, so the observer is in place before
// the first byte and the byte is not echoed; time runs from that byte's
// write until the observer has read Exited.
//
// --bytes N plays a stream of another size, --rounds N sets the rounds; a
// round that misses bytes or the exit, or a daemon that does not start,
// fails the bench.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "daemon_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_stream_bytes = 64u << 20;
constexpr std::size_t default_rounds = 5;
const std::string observer_id = "bench-observer";

std::vector<std::string> gated_cat(const std::string& path) {
  return {"-c", "stty raw -echo; printf R; head -c 1 > /dev/null; exec cat '" + path + "'"};
}
constexpr std::size_t ready_mark_bytes = 1;

// What one observer saw of the stream.
struct Observed {
  double seconds = -1;
  std::uint64_t bytes = 0;
  bool offsets_continuous = true;  // each chunk began where the previous one ended
  bool saw_exit = false;
  std::size_t chunks = 0;

  void take(std::uint64_t start, std::uint64_t end, std::size_t size) {
    if (start != bytes || end != start + size) offsets_continuous = false;
    bytes += size;
    if (size > 0) ++chunks;
  }
  // The ready mark, from the replay or from the first chunks.
  bool ready() const { return bytes >= ready_mark_bytes; }
};

Observed registry_observer(const std::string& path) {
  TerminalRegistry registry;
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = gated_cat(path);
  request.cols = 120;
  request.rows = 40;
  Observed observed;
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) {
    std::fprintf(stderr, "registry create failed: %s\n", created.error().to_string().c_str());
    return observed;
  }
  Result<Attachment> attachment = registry.subscribe_terminal(created->id, 0, observer_id, Role::Observer, false);
  if (!attachment) {
    std::fprintf(stderr, "registry subscribe failed: %s\n", attachment.error().to_string().c_str());
    return observed;
  }
  const ReplayChunk& replay = attachment->replay();
  observed.take(replay.requested_offset, replay.end_offset, replay.data.size());
  while (!observed.ready()) {
    auto event = attachment->events().recv();
    if (!event) {
      std::fprintf(stderr, "the registry's terminal ended before its ready mark\n");
      return observed;
    }
    if (auto* output = std::get_if<events::Output>(&*event)) {
      observed.take(output->start_offset, output->end_offset, output->data.size());
    }
  }
  const auto start = BenchClock::now();
  if (Result<void> written = registry.write_terminal(created->id, std::nullopt, "g"); !written) {
    std::fprintf(stderr, "registry write failed: %s\n", written.error().to_string().c_str());
    return observed;
  }
  while (auto event = attachment->events().recv()) {
    if (auto* output = std::get_if<events::Output>(&*event)) {
      observed.take(output->start_offset, output->end_offset, output->data.size());
    } else if (std::holds_alternative<events::Exited>(*event)) {
      observed.saw_exit = true;
      break;
    }
  }
  observed.seconds = seconds_since(start);
  return observed;
}

Observed socket_observer(const ServiceHandle& handle, const std::string& path) {
  requests::Create create;
  create.program = "/bin/sh";
  create.args = gated_cat(path);
  create.cols = 120;
  create.rows = 40;
  Observed observed;
  Result<TerminalInfo> created = client_create(handle, create);
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return observed;
  }
  Result<AttachedStream> stream = client_subscribe(handle, created->id, 0, observer_id, Role::Observer, false);
  if (!stream) {
    std::fprintf(stderr, "subscribe failed: %s\n", stream.error().to_string().c_str());
    return observed;
  }
  observed.take(stream->requested_offset, stream->end_offset, stream->replay.size());
  while (!observed.ready()) {
    Result<StreamMessage> message = read_stream_message(stream->connection.get());
    if (!message) {
      std::fprintf(stderr, "stream ended before the ready mark: %s\n", message.error().to_string().c_str());
      return observed;
    }
    if (auto* output = std::get_if<OutputFrame>(&*message)) {
      observed.take(output->start_offset, output->end_offset, output->data.size());
    }
  }
  const auto start = BenchClock::now();
  if (Result<void> written = client_write(handle, created->id, std::nullopt, "g"); !written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().to_string().c_str());
    return observed;
  }
  for (;;) {
    Result<StreamMessage> message = read_stream_message(stream->connection.get());
    if (!message) {
      std::fprintf(stderr, "stream ended: %s\n", message.error().to_string().c_str());
      break;
    }
    if (auto* output = std::get_if<OutputFrame>(&*message)) {
      observed.take(output->start_offset, output->end_offset, output->data.size());
    } else if (std::holds_alternative<responses::Exited>(std::get<Response>(*message))) {
      observed.saw_exit = true;
      break;
    }
  }
  observed.seconds = seconds_since(start);
  stream->connection.reset();
  (void)client_terminate(handle, created->id);
  return observed;
}

bool whole(const Observed& observed, std::size_t stream_bytes) {
  return observed.seconds > 0 && observed.saw_exit && observed.bytes == ready_mark_bytes + stream_bytes &&
         observed.offsets_continuous;
}

void print_run(const char* name, const Observed& observed, std::size_t stream_bytes) {
  std::printf("  %-28s %7.3f s %7.1f MiB/s  %zu chunks of %.0f bytes on average%s\n", name, observed.seconds,
              megabytes_per_second(stream_bytes, observed.seconds), observed.chunks,
              observed.chunks ? static_cast<double>(observed.bytes) / static_cast<double>(observed.chunks) : 0.0,
              whole(observed, stream_bytes) ? "" : "  INCOMPLETE");
  if (!whole(observed, stream_bytes)) {
    std::printf("    %llu of %zu bytes, offsets %s, exit %s\n", static_cast<unsigned long long>(observed.bytes),
                ready_mark_bytes + stream_bytes, observed.offsets_continuous ? "continuous" : "BROKEN",
                observed.saw_exit ? "seen" : "NOT seen");
  }
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::size_t stream_bytes = options.count("--bytes", default_stream_bytes);
  const int rounds = static_cast<int>(options.count("--rounds", default_rounds));
  if (!options.finish("[--bytes N] [--rounds N]")) return 2;
  raise_descriptor_limit();
  TemporaryFile file(make_terminal_stream(stream_bytes));
  BenchDirs dirs;
  Result<OwnedBenchDaemon> owned = start_owned_daemon(dirs, "stream");
  if (!owned) {
    std::fprintf(stderr, "%s\n", owned.error().to_string().c_str());
    return 1;
  }
  const ServiceHandle handle = owned->daemon.handle();

  std::printf("stream: %zu MiB through 120x40, one observer, %d rounds\n", stream_bytes >> 20, rounds);
  std::vector<double> ratios;
  bool complete = true;
  for (int round = 1; round <= rounds; ++round) {
    const Observed in_process = registry_observer(file.path());
    const Observed over_socket = socket_observer(handle, file.path());
    std::printf("round %d\n", round);
    print_run("registry subscription", in_process, stream_bytes);
    print_run("daemon socket subscription", over_socket, stream_bytes);
    const bool both = whole(in_process, stream_bytes) && whole(over_socket, stream_bytes);
    if (!both) std::fprintf(stderr, "bench_daemon_stream: round %d is incomplete\n", round);
    complete = complete && both;
    if (both) {
      const double ratio = in_process.seconds / over_socket.seconds;
      ratios.push_back(ratio);
      std::printf("  ratio socket/registry: %.2f\n", ratio);
    }
  }
  if (!ratios.empty()) {
    std::printf("ratio socket/registry: median %.2f, range %.2f-%.2f (goal >= 0.90)\n", percentile(ratios, 0.5),
                percentile(ratios, 0.0), percentile(ratios, 1.0));
  }
  owned->owner.reset();
  owned->daemon.wait_exit(std::chrono::seconds(10));
  const std::vector<std::string> failures = lines_starting_with(owned->daemon.error_output(), "brindlex-pty");
  // The owner's leave ends its connection with "failed to fill whole
  // buffer", which the daemon prints; anything else is news.
  for (const std::string& line : failures) std::printf("daemon said: %s\n", line.c_str());
  return complete ? 0 : 1;
}
