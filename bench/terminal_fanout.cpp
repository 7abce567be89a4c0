// What subscribers cost: the throughput stream through one terminal with no
// subscribers, then with one controller and eight observers, each draining
// its queue on its own thread. Time runs from the create until the
// terminal has finalised, and with subscribers until every one of them has
// seen its exit.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t stream_bytes = 64u << 20;
constexpr int observer_count = 8;

TerminalCreate cat_request(const std::string& path) {
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", "stty raw -echo; exec cat '" + path + "'"};
  request.cols = 120;
  request.rows = 40;
  return request;
}

bool finalised(TerminalRegistry& registry, std::uint64_t id) {
  Result<std::shared_ptr<TerminalHandle>> handle = registry.find_terminal(id);
  if (!handle) return false;
  TerminalInfo info = read_terminal_info(**handle);
  return std::holds_alternative<lifecycle::Exited>(info.lifecycle) && info.output_tail == stream_bytes;
}

struct Drained {
  std::uint64_t bytes = 0;
  bool saw_exit = false;
};

// Reads events until Exited or the end of the subscription.
Drained drain(const Attachment& attachment) {
  Drained drained;
  drained.bytes = attachment.replay().data.size();
  while (auto event = attachment.events().recv()) {
    if (auto* output = std::get_if<events::Output>(&*event)) drained.bytes += output->data.size();
    if (std::holds_alternative<events::Exited>(*event)) {
      drained.saw_exit = true;
      break;
    }
  }
  return drained;
}

double alone_seconds(const std::string& path) {
  TerminalRegistry registry;
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(cat_request(path));
  if (!created) return -1;
  wait_for([&] { return finalised(registry, created->id); });
  return seconds_since(start);
}

double fanned_out_seconds(const std::string& path, int& dropped) {
  TerminalRegistry registry;
  // The child waits for a line before printing, so every subscriber is in
  // place before the first byte.
  TerminalCreate request = cat_request(path);
  request.args[1] = "stty raw -echo; head -c 1 > /dev/null; exec cat '" + path + "'";
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) return -1;
  std::vector<Attachment> attachments;
  Result<Attachment> controller = registry.subscribe_terminal(created->id, 0, "controller", Role::Controller, false);
  if (!controller) return -1;
  attachments.push_back(std::move(*controller));
  for (int i = 0; i < observer_count; ++i) {
    Result<Attachment> observer =
        registry.subscribe_terminal(created->id, 0, "observer-" + std::to_string(i), Role::Observer, false);
    if (!observer) return -1;
    attachments.push_back(std::move(*observer));
  }
  std::vector<Drained> results(attachments.size());
  std::vector<std::thread> drainers;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    drainers.emplace_back([&, i] { results[i] = drain(attachments[i]); });
  }
  (void)registry.write_terminal(created->id, std::string("controller"), "go");
  // Every subscriber's Exited follows the terminal's finalisation.
  for (std::thread& drainer : drainers) drainer.join();
  const double seconds = seconds_since(start);
  dropped = 0;
  for (const Drained& result : results) dropped += result.saw_exit ? 0 : 1;
  return seconds;
}

}  // namespace

int main() {
  TemporaryFile file(make_terminal_stream(stream_bytes));
  const double alone = alone_seconds(file.path());
  int dropped = 0;
  const double fanned = fanned_out_seconds(file.path(), dropped);
  std::printf("stream: %zu MiB, 1 controller + %d observers\n", stream_bytes >> 20, observer_count);
  std::printf("no subscribers: %.3f s, %.1f MiB/s\n", alone, megabytes_per_second(stream_bytes, alone));
  std::printf("with subscribers: %.3f s, %.1f MiB/s, %d observer(s) dropped\n", fanned,
              megabytes_per_second(stream_bytes, fanned), dropped);
  std::printf("ratio with/without: %.2f (goal >= 0.70)\n", alone / fanned);
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  return 0;
}
