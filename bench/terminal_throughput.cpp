// How fast a terminal takes a child's output: a 64 MiB stream of text and
// SGR sequences printed by cat through a 120x40 terminal, against the same
// child on a bare pseudo-terminal whose output is read and thrown away.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "ghostty/emulator.h"
#include "pty/command.h"
#include "pty/pty_pair.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t stream_bytes = 64u << 20;
constexpr std::uint16_t bench_cols = 120;
constexpr std::uint16_t bench_rows = 40;

// Output post-processing off, so the terminal delivers exactly the file.
std::string cat_script(const std::string& path) { return "stty raw -echo; exec cat '" + path + "'"; }

double raw_pty_seconds(const std::string& path) {
  const auto start = BenchClock::now();
  Result<PtyPair> pair = open_pty(PtySize{bench_rows, bench_cols});
  if (!pair) return -1;
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cat_script(path)};
  Result<Child> child = spawn_command(pair->slave, spec);
  if (!child) return -1;
  pair->slave.release();
  Result<PtyReader> reader = pair->master.clone_reader();
  if (!reader) return -1;
  std::vector<char> buffer(8192);
  std::size_t total = 0;
  for (;;) {
    Result<std::size_t> n = reader->read(buffer);
    if (!n) {
      if (n.error().os_error() == EINTR) continue;
      break;
    }
    if (*n == 0) break;
    total += *n;
  }
  (void)child->wait();
  if (total != stream_bytes) std::fprintf(stderr, "raw run delivered %zu bytes\n", total);
  return seconds_since(start);
}

double terminal_seconds(const std::string& path) {
  TerminalRegistry registry;
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", cat_script(path)};
  request.cols = bench_cols;
  request.rows = bench_rows;
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().to_string().c_str());
    return -1;
  }
  Result<std::shared_ptr<TerminalHandle>> handle = registry.find_terminal(created->id);
  if (!handle) return -1;
  const bool done = wait_for([&] {
    TerminalInfo info = read_terminal_info(**handle);
    return std::holds_alternative<lifecycle::Exited>(info.lifecycle) && info.output_tail == stream_bytes;
  });
  const double seconds = seconds_since(start);
  if (!done) std::fprintf(stderr, "terminal run did not finish\n");
  return seconds;
}

// The emulator's own ceiling: the same bytes fed straight into a
// libghostty-vt terminal in 8192-byte batches on this thread.
double emulator_seconds(const std::string& stream) {
  Result<Emulator> emulator = Emulator::create(bench_cols, bench_rows, 2097152);
  if (!emulator) return -1;
  const auto start = BenchClock::now();
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    emulator->feed(std::string_view(stream).substr(at, 8192));
  }
  return seconds_since(start);
}

bool write_stream(const char* path, const std::string& stream) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  out.close();
  return !out.fail();
}

}  // namespace

// With --write-stream PATH the program only writes its stream to PATH, so
// that bench/compare_peers plays the same bytes through other terminals.
int main(int argc, char** argv) {
  const std::string stream = make_terminal_stream(stream_bytes);
  if (argc == 3 && std::string_view(argv[1]) == "--write-stream") {
    if (write_stream(argv[2], stream)) return 0;
    std::fprintf(stderr, "cannot write the stream to %s\n", argv[2]);
    return 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write-stream PATH]\n", argv[0]);
    return 2;
  }
  TemporaryFile file(stream);
  const double emulator = emulator_seconds(stream);
  const double raw = raw_pty_seconds(file.path());
  const double terminal = terminal_seconds(file.path());
  const double raw_rate = megabytes_per_second(stream_bytes, raw);
  const double terminal_rate = megabytes_per_second(stream_bytes, terminal);
  std::printf("stream: %zu MiB through %ux%u\n", stream_bytes >> 20, bench_cols, bench_rows);
  std::printf("bare pseudo-terminal: %.3f s, %.1f MiB/s\n", raw, raw_rate);
  std::printf("terminal (ring + emulator): %.3f s, %.1f MiB/s\n", terminal, terminal_rate);
  std::printf("ratio terminal/bare: %.2f (goal >= 0.80)\n", terminal_rate / raw_rate);
  const double emulator_rate = megabytes_per_second(stream_bytes, emulator);
  std::printf("emulator alone (feed on one thread): %.3f s, %.1f MiB/s; terminal/emulator: %.2f\n", emulator,
              emulator_rate, terminal_rate / emulator_rate);
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  return 0;
}
