// Many idle terminals: children running sleep, created from several threads
// at once, 100, then 250, then 500 of them; at each count how long one
// listing takes (it should grow with processes plus terminals), then how
// long the shutdown of all 500 takes and what each terminal costs in
// resident memory. --terminals N sets the last count (the others are a
// fifth and a half of it); a terminal that cannot be created or a listing
// that fails fails the bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_terminals = 500;
constexpr int creator_count = 16;

// Creates terminals until the registry holds `total`; how many failed.
int create_up_to(TerminalRegistry& registry, const TerminalCreate& request, int already, int total) {
  std::atomic<int> next{already};
  std::atomic<int> failed{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < creator_count; ++t) {
    creators.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        Result<TerminalInfo> created = registry.create_terminal(request);
        if (!created && failed.fetch_add(1) == 0) {
          std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
        }
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  return failed.load();
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const int most = static_cast<int>(options.count("--terminals", default_terminals));
  if (!options.finish("[--terminals N]")) return 2;
  const int listed_counts[] = {std::max(1, most / 5), std::max(1, most / 2), most};
  TerminalRegistry registry;
  const TerminalCreate request = sleeper_request();

  const long rss_before = status_kib("VmRSS");
  int created = 0;
  int failed = 0;
  bool listings_failed = false;
  double create_seconds = 0;
  for (int count : listed_counts) {
    const auto create_start = BenchClock::now();
    failed += create_up_to(registry, request, created + failed, count);
    create_seconds += seconds_since(create_start);
    created = count - failed;

    const auto list_start = BenchClock::now();
    Result<std::vector<TerminalInfo>> listed = registry.list_terminals();
    const double list_seconds = seconds_since(list_start);
    if (!listed) {
      std::printf("list of %d terminals failed: %s\n", created, listed.error().to_string().c_str());
      listings_failed = true;
      continue;
    }
    // A listing that ends before its deadline has had every terminal's answer.
    const bool all_answered = list_seconds < std::chrono::duration<double>(list_refresh_wait).count();
    std::printf("list: %.3f s for %zu terminals (%s)\n", list_seconds, listed->size(),
                all_answered ? "every terminal refreshed" : "some listed as last stored");
  }
  const long rss_after = status_kib("VmRSS");

  const auto shutdown_start = BenchClock::now();
  registry.shutdown_all_terminals();
  const double shutdown_seconds = seconds_since(shutdown_start);

  std::printf("terminals: %d created, %d failed\n", created, failed);
  std::printf("creation: %.3f s (%.2f ms each, %d threads)\n", create_seconds,
              create_seconds * 1e3 / (created + failed), creator_count);
  std::printf("RSS per terminal: %.1f KiB\n",
              created > 0 ? static_cast<double>(rss_after - rss_before) / created : 0.0);
  std::printf("shutdown_all: %.3f s\n", shutdown_seconds);
  if (failed > 0) std::fprintf(stderr, "bench_terminal_scale: %d of %d terminals could not be created\n", failed, most);
  if (listings_failed) std::fprintf(stderr, "bench_terminal_scale: a listing failed\n");
  return failed > 0 || listings_failed ? 1 : 0;
}
