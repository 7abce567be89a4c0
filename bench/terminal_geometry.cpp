// What one terminal can be made to hold by its sizes: a terminal whose
// child never stops writing, resized through a fixed round of the most
// costly sizes the limits accept (one column, 2048 columns, one row, 1024
// rows, and back), with --bytes N of output (16 MiB by default, eight times
// the scrollback) flowing at each size before the next; --rounds N goes
// through the round N times. The child writes lines of one character while
// it is narrow, so that the scrollback holds as many rows as it can when
// the next size widens them, and lines as wide as the widest terminal
// otherwise, so that a narrowing rewraps them into as many rows as it can;
// both with wide characters and combining marks. Prints the terminal's
// peak resident size against an idle terminal's and fails above
// max_terminal_bytes, or when a size past the limits is not refused with
// its reason, a size within them is refused, or the output stops.
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "bench_options.h"
#include "bench_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_flow_bytes = 16u << 20;
// What one terminal may take at most, whatever it is resized to.
constexpr long max_terminal_bytes = 128l << 20;

struct Size {
  std::uint16_t cols;
  std::uint16_t rows;
};

// Each widening follows a scrollback filled at a narrow width, each
// narrowing a screen of the widest lines.
constexpr Size round_of_sizes[] = {
    {1, 1024},    {2048, 1024}, {1, 1024},    {3, 1024}, {2048, 1024}, {1, 1},    {2048, 1},
    {2048, 1024}, {1, 1000},    {2000, 1000}, {2, 1024}, {1024, 1024}, {1, 1024}, {16, 512},
    {2048, 512},  {64, 1024},   {2048, 1024}, {1, 1},    {80, 24},
};

struct Refused {
  Size size;
  const char* reason;
};

// The check stops at the first size let through, so the second of the
// pair that made the emulator write past its memory never follows the
// first.
constexpr Refused refused_sizes[] = {
    {{1, 65535}, "terminal dimensions exceed 1024 rows"},
    {{65535, 32}, "terminal dimensions exceed 2048 columns"},
    {{16384, 128}, "terminal dimensions exceed 2048 columns"},
    {{2097, 1000}, "terminal dimensions exceed 2048 columns"},
    {{2049, 1024}, "terminal dimensions exceed 2048 columns"},
    {{2048, 1025}, "terminal dimensions exceed 1024 rows"},
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Short lines: one character, a wide one, one with combining marks.
std::string narrow_lines() {
  std::string lines;
  while (lines.size() < (256u << 10)) lines += "y\r\n\u4e2d\r\ne\u0301\u0302\r\n";
  return lines;
}

// Lines of 2047 columns of text, wide characters and combining marks.
std::string wide_lines() {
  std::string line;
  std::size_t columns = 0;
  for (std::size_t i = 0; columns + 2 <= 2047; ++i) {
    if (i % 16 == 7) {
      line += "\u6587";
      columns += 2;
    } else if (i % 16 == 11) {
      line += "a\u0308";
      columns += 1;
    } else {
      line.push_back(static_cast<char>('a' + i % 26));
      columns += 1;
    }
  }
  line += "\r\n";
  std::string lines;
  while (lines.size() < (256u << 10)) lines += line;
  return lines;
}

TerminalCreate flowing_request(const std::string& narrow_path, const std::string& wide_path) {
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", "stty raw -echo; while :; do set -- $(stty size); if [ \"$2\" -lt 100 ]; then cat '" +
                            narrow_path + "'; else cat '" + wide_path + "'; fi; done"};
  request.cols = 80;
  request.rows = 24;
  return request;
}

// The refusals, on the idle terminal and at create; the first that is not
// as expected.
Result<void> check_refusals(TerminalRegistry& registry, std::uint64_t idle) {
  for (const Refused& refused : refused_sizes) {
    const std::string size = cat(refused.size.cols, "x", refused.size.rows);
    Result<void> resized = registry.resize_terminal(idle, std::nullopt, refused.size.cols, refused.size.rows);
    if (resized) return fail(cat("resize to ", size, " was accepted"));
    if (resized.error().to_string() != refused.reason) {
      return fail(cat("resize to ", size, " was refused with '", resized.error().to_string(), "'"));
    }
    TerminalCreate request = sleeper_request();
    request.cols = refused.size.cols;
    request.rows = refused.size.rows;
    Result<TerminalInfo> created = registry.create_terminal(request);
    if (created) return fail(cat("create at ", size, " was accepted"));
    if (created.error().to_string() != refused.reason) {
      return fail(cat("create at ", size, " was refused with '", created.error().to_string(), "'"));
    }
  }
  std::printf("refused: %zu sizes past the limits, at resize and at create, each with its reason\n",
              std::size(refused_sizes));
  return {};
}

// Every size of the round, `rounds` times, each followed by `flow_bytes` of
// output; the terminal's peak in KiB above `before_kib`.
Result<long> drive(TerminalRegistry& registry, std::uint64_t id, std::size_t flow_bytes, long before_kib,
                   std::size_t rounds) {
  ASSIGN_OR_RETURN(std::shared_ptr<TerminalHandle> handle, registry.find_terminal(id));
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const Size& size : round_of_sizes) {
      const std::string shown = cat(size.cols, "x", size.rows);
      Result<void> resized = registry.resize_terminal(id, std::nullopt, size.cols, size.rows);
      if (!resized) return fail(std::move(resized.error()).context(cat("resize to ", shown, " failed")));
      const std::uint64_t from = read_terminal_info(*handle).output_tail;
      if (!wait_for([&] { return read_terminal_info(*handle).output_tail >= from + flow_bytes; })) {
        return fail(cat("output stopped at ", shown));
      }
      std::printf("  %-9s %7.1f MiB resident, peak %7.1f MiB\n", shown.c_str(), mib(status_kib("VmRSS") - before_kib),
                  mib(peak_rss_kib() - before_kib));
    }
  }
  return peak_rss_kib() - before_kib;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::size_t flow_bytes = options.count("--bytes", default_flow_bytes);
  const std::size_t rounds = options.count("--rounds", 1);
  if (!options.finish("[--bytes N] [--rounds N]")) return 2;
  const TemporaryFile narrow(narrow_lines());
  const TemporaryFile wide(wide_lines());
  TerminalRegistry registry;

  const long start_kib = status_kib("VmRSS");
  Result<TerminalInfo> idle = registry.create_terminal(sleeper_request());
  if (!idle) {
    std::fprintf(stderr, "bench_terminal_geometry: idle create failed: %s\n", idle.error().to_string().c_str());
    return 1;
  }
  // Answered once its actor is serving, emulator made.
  (void)registry.snapshot_terminal(idle->id);
  const long idle_kib = status_kib("VmRSS") - start_kib;
  if (Result<void> refusals = check_refusals(registry, idle->id); !refusals) {
    std::fprintf(stderr, "bench_terminal_geometry: %s\n", refusals.error().to_string().c_str());
    return 1;
  }

  const long before_kib = status_kib("VmRSS");
  Result<TerminalInfo> flowing = registry.create_terminal(flowing_request(narrow.path(), wide.path()));
  if (!flowing) {
    std::fprintf(stderr, "bench_terminal_geometry: create failed: %s\n", flowing.error().to_string().c_str());
    return 1;
  }
  std::printf("round: %zu sizes, %zu KiB of output at each, %zu time(s)\n", std::size(round_of_sizes), flow_bytes >> 10,
              rounds);
  Result<long> peak_kib = drive(registry, flowing->id, flow_bytes, before_kib, rounds);
  if (!peak_kib) {
    std::fprintf(stderr, "bench_terminal_geometry: %s\n", peak_kib.error().to_string().c_str());
    return 1;
  }
  std::printf("idle terminal: %.1f MiB resident\n", mib(idle_kib));
  std::printf("peak resident: %.1f MiB (limit %ld MiB)\n", mib(*peak_kib), max_terminal_bytes >> 20);
  std::printf("ratio peak/idle: %.1f\n", idle_kib > 0 ? static_cast<double>(*peak_kib) / idle_kib : 0.0);
  if (*peak_kib * 1024 > max_terminal_bytes) {
    std::fprintf(stderr, "bench_terminal_geometry: the terminal took %.1f MiB, above %ld MiB\n", mib(*peak_kib),
                 max_terminal_bytes >> 20);
    return 1;
  }
  return 0;
}
