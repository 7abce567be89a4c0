// How fast a terminal takes a child's output: a 64 MiB stream of text and
// SGR sequences printed by cat through a 120x40 terminal, against the same
// child on a bare pseudo-terminal whose output is read and thrown away.
// --bytes N plays a stream of another size. Any run that fails or loses
// bytes fails the bench.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "ghostty/emulator.h"
#include "pty/command.h"
#include "pty/pty_pair.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_stream_bytes = 64u << 20;
constexpr std::uint16_t bench_cols = 120;
constexpr std::uint16_t bench_rows = 40;

// Output post-processing off, so the terminal delivers exactly the file.
std::string cat_script(const std::string& path) { return "stty raw -echo; exec cat '" + path + "'"; }

Result<double> raw_pty_seconds(const std::string& path, std::size_t stream_bytes) {
  const auto start = BenchClock::now();
  Result<PtyPair> pair = open_pty(PtySize{bench_rows, bench_cols});
  if (!pair) return fail(std::move(pair.error()));
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", cat_script(path)};
  Result<Child> child = spawn_command(pair->slave, spec);
  if (!child) return fail(std::move(child.error()));
  pair->slave.release();
  Result<PtyReader> reader = pair->master.clone_reader();
  if (!reader) return fail(std::move(reader.error()));
  std::vector<char> buffer(8192);
  std::size_t total = 0;
  for (;;) {
    Result<std::size_t> n = reader->read(buffer);
    if (!n && n.error().os_error() == EINTR) continue;
    // EIO: the child has gone and the terminal is drained.
    if (!n && n.error().os_error() != EIO) return fail(std::move(n.error()).context("read"));
    if (!n || *n == 0) break;
    total += *n;
  }
  Result<std::uint32_t> status = child->wait();
  if (!status) return fail(std::move(status.error()));
  if (*status != 0) return fail(cat("cat exited with ", *status));
  if (total != stream_bytes) return fail(cat("delivered ", total, " of ", stream_bytes, " bytes"));
  return seconds_since(start);
}

Result<double> terminal_seconds(const std::string& path, std::size_t stream_bytes) {
  TerminalRegistry registry;
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", cat_script(path)};
  request.cols = bench_cols;
  request.rows = bench_rows;
  const auto start = BenchClock::now();
  Result<TerminalInfo> created = registry.create_terminal(request);
  if (!created) return fail(std::move(created.error()).context("create failed"));
  Result<std::shared_ptr<TerminalHandle>> handle = registry.find_terminal(created->id);
  if (!handle) return fail(std::move(handle.error()));
  std::uint64_t tail = 0;
  const bool done = wait_for([&] {
    TerminalInfo info = read_terminal_info(**handle);
    tail = info.output_tail;
    return std::holds_alternative<lifecycle::Exited>(info.lifecycle) && info.output_tail == stream_bytes;
  });
  const double seconds = seconds_since(start);
  if (!done) return fail(cat("did not finish: ", tail, " of ", stream_bytes, " bytes"));
  return seconds;
}

// The emulator's own ceiling: the same bytes fed straight into a
// libghostty-vt terminal in 8192-byte batches on this thread.
Result<double> emulator_seconds(const std::string& stream) {
  Result<Emulator> emulator = Emulator::create(bench_cols, bench_rows, 2097152);
  if (!emulator) return fail(std::move(emulator.error()));
  const auto start = BenchClock::now();
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    emulator->feed(std::string_view(stream).substr(at, 8192));
  }
  return seconds_since(start);
}

bool write_stream(const std::string& path, const std::string& stream) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
  out.close();
  return !out.fail();
}

// The figure, or the failure on standard error and none.
std::optional<double> measured(const char* run, Result<double> seconds) {
  if (seconds) return *seconds;
  std::fprintf(stderr, "bench_terminal_throughput: %s: %s\n", run, seconds.error().to_string().c_str());
  return std::nullopt;
}

}  // namespace

// With --write-stream PATH the program only writes its stream to PATH, so
// that bench/compare_peers plays the same bytes through other terminals.
int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::size_t stream_bytes = options.count("--bytes", default_stream_bytes);
  const std::optional<std::string> stream_path = options.text("--write-stream");
  if (!options.finish("[--bytes N] [--write-stream PATH]")) return 2;
  const std::string stream = make_terminal_stream(stream_bytes);
  if (stream_path) {
    if (write_stream(*stream_path, stream)) return 0;
    std::fprintf(stderr, "cannot write the stream to %s\n", stream_path->c_str());
    return 1;
  }
  TemporaryFile file(stream);
  const std::optional<double> emulator = measured("emulator alone", emulator_seconds(stream));
  const std::optional<double> raw = measured("bare pseudo-terminal", raw_pty_seconds(file.path(), stream_bytes));
  const std::optional<double> terminal = measured("terminal", terminal_seconds(file.path(), stream_bytes));
  if (!emulator || !raw || !terminal) return 1;
  const double raw_rate = megabytes_per_second(stream_bytes, *raw);
  const double terminal_rate = megabytes_per_second(stream_bytes, *terminal);
  std::printf("stream: %zu MiB through %ux%u\n", stream_bytes >> 20, bench_cols, bench_rows);
  std::printf("bare pseudo-terminal: %.3f s, %.1f MiB/s\n", *raw, raw_rate);
  std::printf("terminal (ring + emulator): %.3f s, %.1f MiB/s\n", *terminal, terminal_rate);
  std::printf("ratio terminal/bare: %.2f (goal >= 0.80)\n", terminal_rate / raw_rate);
  const double emulator_rate = megabytes_per_second(stream_bytes, *emulator);
  std::printf("emulator alone (feed on one thread): %.3f s, %.1f MiB/s; terminal/emulator: %.2f\n", *emulator,
              emulator_rate, terminal_rate / emulator_rate);
  std::printf("peak RSS: %ld KiB\n", peak_rss_kib());
  return 0;
}
