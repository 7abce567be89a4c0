// Round-trip latency of one keystroke: a byte written through the registry
// to a cat child on a raw terminal, until its echo arrives as an Output
// event on the controller's subscription. --echoes N sets how many round
// trips (10,000 by default); a lost echo fails the bench.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_round_trips = 10000;

// Waits for `byte` in the output events; false on the end of the stream
// or after ten seconds.
bool await_echo(const Attachment& attachment, char byte) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (auto event = attachment.events().recv_until(deadline)) {
    if (auto* output = std::get_if<events::Output>(&*event)) {
      if (output->data.find(byte) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const int round_trips = static_cast<int>(options.count("--echoes", default_round_trips));
  if (!options.finish("[--echoes N]")) return 2;
  TerminalRegistry registry;
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", "stty raw -echo; printf ready; exec cat"};
  request.cols = 80;
  request.rows = 24;
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return 1;
  }
  Result<Attachment> attachment = registry.subscribe_terminal(created->id, 0, "bench", Role::Controller, false);
  if (!attachment) {
    std::fprintf(stderr, "subscribe failed: %s\n", attachment.error().to_string().c_str());
    return 1;
  }
  const std::optional<std::string> controller = "bench";
  if (attachment->replay().data.find("ready") == std::string::npos && !await_echo(*attachment, 'y')) {
    std::fprintf(stderr, "the terminal's cat never got ready\n");
    return 1;
  }

  std::vector<double> microseconds;
  microseconds.reserve(static_cast<std::size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    const auto start = BenchClock::now();
    if (Result<void> written = registry.write_terminal(created->id, controller, std::string(1, byte)); !written) {
      std::fprintf(stderr, "write %d failed: %s\n", i, written.error().to_string().c_str());
      return 1;
    }
    if (!await_echo(*attachment, byte)) {
      std::fprintf(stderr, "echo %d lost\n", i);
      return 1;
    }
    microseconds.push_back(seconds_since(start) * 1e6);
  }
  std::printf("round trips: %d\n", round_trips);
  std::printf("p50: %.1f us\n", percentile(microseconds, 0.50));
  std::printf("p99: %.1f us (goal < 1000 us)\n", percentile(microseconds, 0.99));
  std::printf("max: %.1f us\n", percentile(microseconds, 1.0));
  return 0;
}
