// What subscribers cost: the throughput stream through one terminal with no
// subscribers, then with one controller and eight observers, each draining
// its queue on its own thread. Time runs from the create until the
// terminal has finalised, and with subscribers until every one of them has
// seen its exit. --bytes N plays a stream of another size. A run that
// does not finish, or a controller that misses bytes, fails the bench; an
// observer that cannot keep up is dropped by design and counted.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_stream_bytes = 64u << 20;
constexpr int observer_count = 8;

TerminalCreate cat_request(const std::string& path) {
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", "stty raw -echo; exec cat '" + path + "'"};
  request.cols = 120;
  request.rows = 40;
  return request;
}

// The bytes the terminal took, once it has finalised.
std::optional<std::uint64_t> final_tail(TerminalRegistry& registry, std::uint64_t id) {
  Result<std::shared_ptr<TerminalHandle>> handle = registry.find_terminal(id);
  if (!handle) return std::nullopt;
  TerminalInfo info = read_terminal_info(**handle);
  if (!std::holds_alternative<lifecycle::Exited>(info.lifecycle)) return std::nullopt;
  return info.output_tail;
}

bool finalised(TerminalRegistry& registry, std::uint64_t id, std::size_t stream_bytes) {
  return final_tail(registry, id) == stream_bytes;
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

Result<double> alone_seconds(const std::string& path, std::size_t stream_bytes) {
  TerminalRegistry registry;
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(cat_request(path));
  if (!created) return fail(std::move(created.error()).context("create failed"));
  if (!wait_for([&] { return finalised(registry, created->id, stream_bytes); })) return fail("did not finish");
  return seconds_since(start);
}

Result<double> fanned_out_seconds(const std::string& path, std::size_t stream_bytes, int& dropped) {
  TerminalRegistry registry;
  // The child waits for a line before printing, so every subscriber is in
  // place before the first byte.
  TerminalCreate request = cat_request(path);
  request.args[1] = "stty raw -echo; head -c 1 > /dev/null; exec cat '" + path + "'";
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) return fail(std::move(created.error()).context("create failed"));
  std::vector<Attachment> attachments;
  Result<Attachment> controller = registry.subscribe_terminal(created->id, 0, "controller", Role::Controller, false);
  if (!controller) return fail(std::move(controller.error()).context("subscribe failed"));
  attachments.push_back(std::move(*controller));
  for (int i = 0; i < observer_count; ++i) {
    Result<Attachment> observer =
        registry.subscribe_terminal(created->id, 0, "observer-" + std::to_string(i), Role::Observer, false);
    if (!observer) return fail(std::move(observer.error()).context("subscribe failed"));
    attachments.push_back(std::move(*observer));
  }
  std::vector<Drained> results(attachments.size());
  std::vector<std::thread> drainers;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    drainers.emplace_back([&, i] { results[i] = drain(attachments[i]); });
  }
  if (Result<void> written = registry.write_terminal(created->id, std::string("controller"), "go"); !written) {
    // The drainers end with the terminal.
    registry.shutdown_all_terminals();
    for (std::thread& drainer : drainers) drainer.join();
    return fail(std::move(written.error()).context("write failed"));
  }
  // Every subscriber's Exited follows the terminal's finalisation.
  for (std::thread& drainer : drainers) drainer.join();
  const double seconds = seconds_since(start);
  dropped = 0;
  for (std::size_t i = 1; i < results.size(); ++i) dropped += results[i].saw_exit ? 0 : 1;
  // The controller is never dropped: it holds the terminal back instead.
  // The terminal may also have taken the echo of "go", when it came
  // before stty: what counts is that the controller saw all it took, and
  // that this holds the stream.
  const std::optional<std::uint64_t> took = final_tail(registry, created->id);
  if (!took || *took < stream_bytes) return fail("the terminal did not finalise the whole stream");
  const Drained& controlling = results.front();
  if (!controlling.saw_exit || controlling.bytes != *took) {
    return fail(cat("the controller saw ", controlling.bytes, " of ", *took, " bytes",
                    controlling.saw_exit ? "" : " and no exit"));
  }
  return seconds;
}

// The figure, or the failure on standard error and none.
std::optional<double> measured(const char* run, Result<double> seconds) {
  if (seconds) return *seconds;
  std::fprintf(stderr, "bench_terminal_fanout: %s: %s\n", run, seconds.error().to_string().c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::size_t stream_bytes = options.count("--bytes", default_stream_bytes);
  if (!options.finish("[--bytes N]")) return 2;
  TemporaryFile file(make_terminal_stream(stream_bytes));
  const std::optional<double> alone = measured("no subscribers", alone_seconds(file.path(), stream_bytes));
  int dropped = 0;
  const std::optional<double> fanned =
      measured("with subscribers", fanned_out_seconds(file.path(), stream_bytes, dropped));
  if (!alone || !fanned) return 1;
  std::printf("stream: %zu MiB, 1 controller + %d observers\n", stream_bytes >> 20, observer_count);
  std::printf("no subscribers: %.3f s, %.1f MiB/s\n", *alone, megabytes_per_second(stream_bytes, *alone));
  std::printf("with subscribers: %.3f s, %.1f MiB/s, %d observer(s) dropped\n", *fanned,
              megabytes_per_second(stream_bytes, *fanned), dropped);
  std::printf("ratio with/without: %.2f (goal >= 0.70)\n", *alone / *fanned);
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  return 0;
}
