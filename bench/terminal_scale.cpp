// Many idle terminals: 500 children running sleep, created from several
// threads at once; how long creation, one listing and the shutdown take and
// what each terminal costs in resident memory.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr int terminal_count = 500;
constexpr int creator_count = 16;

}  // namespace

int main() {
  TerminalRegistry registry;
  TerminalCreate request;
  request.program = "sleep";
  request.args = {"1000"};
  request.cols = 80;
  request.rows = 24;

  const long rss_before = status_kib("VmRSS");
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto create_start = BenchClock::now();
  std::vector<std::thread> creators;
  for (int t = 0; t < creator_count; ++t) {
    creators.emplace_back([&] {
      while (next.fetch_add(1) < terminal_count) {
        Result<TerminalInfo> created = registry.create_terminal(request);
        if (!created) {
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
        }
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  const double create_seconds = seconds_since(create_start);
  const long rss_after = status_kib("VmRSS");

  const auto list_start = BenchClock::now();
  Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
  const double list_seconds = seconds_since(list_start);

  const auto shutdown_start = BenchClock::now();
  registry.shutdown_all_terminals();
  const double shutdown_seconds = seconds_since(shutdown_start);

  const int created = terminal_count - failed.load();
  std::printf("terminals: %d created, %d failed\n", created, failed.load());
  std::printf("creation: %.3f s (%.2f ms each, %d threads)\n", create_seconds, create_seconds * 1e3 / terminal_count,
              creator_count);
  std::printf("list: %.3f s for %zu terminals\n", list_seconds, listed ? listed->size() : 0);
  std::printf("RSS per terminal: %.1f KiB\n",
              created > 0 ? static_cast<double>(rss_after - rss_before) / created : 0.0);
  std::printf("shutdown_all: %.3f s\n", shutdown_seconds);
  return 0;
}
