// Messages per second through a channel of 128 from one producer to a
// receiver that, like a terminal's actor, selects over (stop signal,
// channel) for every message. --messages N sets how many (2,000,000 by
// default); a lost message fails the bench.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "base/channel.h"
#include "bench_options.h"

using namespace brindlex;
using namespace brindlex::bench;

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::uint64_t messages = options.count("--messages", 2'000'000);
  if (!options.finish("[--messages N]")) return 2;
  auto [stop_tx, stop_rx] = make_signal();
  auto [tx, rx] = make_channel<std::uint64_t>(128);

  const auto start = Clock::now();
  std::thread producer([tx = std::move(tx), messages] {
    for (std::uint64_t i = 0; i < messages; ++i) {
      if (!tx.send(i)) return;
    }
  });
  std::uint64_t received = 0;
  std::uint64_t sum = 0;
  for (;;) {
    Select select;
    select.add_recv(stop_rx);
    select.add_recv(rx);
    if (select.wait() == 0) break;
    auto value = rx.try_recv();
    if (!value) {
      if (value.error() == RecvError::Disconnected) break;
      continue;
    }
    ++received;
    sum += *value;
  }
  producer.join();
  const std::chrono::duration<double> elapsed = Clock::now() - start;

  if (received != messages || sum != messages * (messages - 1) / 2) {
    std::fprintf(stderr, "lost messages: %llu of %llu\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(messages));
    return 1;
  }
  std::printf("channel_select: %.0f messages/s (%llu messages in %.3f s, capacity 128, one producer)\n",
              received / elapsed.count(), static_cast<unsigned long long>(received), elapsed.count());
  return 0;
}
