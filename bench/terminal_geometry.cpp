// What one terminal can be made to hold by its sizes and by what its child
// prints: a terminal whose child never stops writing, resized through a
// fixed round of the most costly sizes the limits accept (one column, 2048
// columns, one row, 1024 rows, and back), with output flowing at each size
// before the next; --rounds N goes through the round N times. One such
// terminal for each stream, one after the other, each against its own
// limit:
//   text       plain characters, wide characters and combining marks;
//   styled     a true colour on every cell, the colours all different;
//   combining  every cell an `e` with as many combining marks as one cell
//              keeps (the emulator drops the rest);
//   both       every cell a true colour of its own and those marks;
//   images     one kitty graphics transmission of a huge image that never
//              ends.
// --bytes N of output at each size (16 MiB by default, eight times the
// scrollback) for the text and images streams, and as many times that as
// it takes for a stream's cells to fill the largest screen for the others.
// The child writes lines of one cell while it is narrow, so that the
// scrollback holds as many rows as it can when the next size widens them,
// and lines as wide as the widest terminal otherwise, so that a narrowing
// rewraps them into as many rows as it can; narrowing a full screen of
// 2048 x 1024 to one column is where the styled and combining streams take
// the most. Prints each terminal's peak resident size against an idle
// terminal's and fails when one is above its stream's limit, or when a
// size past the limits is not refused with its reason, a size within them
// is refused, or the output stops.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bench_options.h"
#include "bench_support.h"
#include "ghostty/vt_scanner.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr std::size_t default_flow_bytes = 16u << 20;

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

constexpr std::size_t widest_line = 2047;
constexpr std::size_t stream_file_bytes = 256u << 10;

// Lines of `cell(i)` for the i-th cell, `cells` cells a line, until the
// file holds `bytes`.
template <class Cell>
std::string lines_of(std::size_t cells, std::size_t bytes, Cell cell) {
  std::string lines;
  std::size_t i = 0;
  while (lines.size() < bytes) {
    for (std::size_t column = 0; column < cells; ++column) lines += cell(i++);
    lines += "\r\n";
  }
  return lines;
}

// Short lines: one character, a wide one, one with combining marks.
std::string narrow_text() {
  std::string lines;
  while (lines.size() < stream_file_bytes) lines += "y\r\n\u4e2d\r\ne\u0301\u0302\r\n";
  return lines;
}

// Lines of 2047 columns of text, wide characters and combining marks.
std::string wide_text() {
  std::string line;
  std::size_t columns = 0;
  for (std::size_t i = 0; columns + 2 <= widest_line; ++i) {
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
  while (lines.size() < stream_file_bytes) lines += line;
  return lines;
}

// The library keeps one entry for each distinct style of a page, so the
// colours must not repeat within a page: the file holds some 200,000
// cells, each with the next colour.
constexpr std::size_t styled_file_bytes = 4u << 20;

std::string styled_cell(std::size_t i) {
  return cat("\x1b[38;2;", i & 255, ';', (i >> 8) & 255, ';', (i >> 16) & 255, 'm', static_cast<char>('a' + i % 26));
}

std::string narrow_styled() { return lines_of(1, styled_file_bytes, styled_cell); }
std::string wide_styled() { return lines_of(widest_line, styled_file_bytes, styled_cell); }

// The most marks one cell keeps, each a different one.
std::string marks() {
  std::string marks;
  for (std::size_t i = 0; i < max_marks_per_cell; ++i) append_utf8(marks, static_cast<char32_t>(0x300 + i));
  return marks;
}

std::string combining_cell(std::size_t) {
  std::string cell(1, 'e');
  cell += marks();
  return cell;
}
std::string narrow_combining() { return lines_of(1, stream_file_bytes, combining_cell); }
std::string wide_combining() { return lines_of(widest_line, stream_file_bytes, combining_cell); }

std::string styled_combining_cell(std::size_t i) { return styled_cell(i) + marks(); }
std::string narrow_both() { return lines_of(1, styled_file_bytes, styled_combining_cell); }
std::string wide_both() { return lines_of(widest_line, styled_file_bytes, styled_combining_cell); }

// A transmission of a 16384 x 16384 RGBA image (1 GiB) that never ends:
// the header once, then the same chunk of 4096 base64 characters over and
// over. Whatever the library gathers of it the screen never shows.
std::string image_header() {
  return cat("\x1b_Ga=T,f=32,s=16384,v=16384,i=7,q=2,m=1;", std::string(4096, 'A'), "\x1b\\");
}
std::string image_chunks() {
  const std::string chunk = cat("\x1b_Gm=1;", std::string(4096, 'A'), "\x1b\\");
  std::string chunks;
  while (chunks.size() < stream_file_bytes) chunks += chunk;
  return chunks;
}

struct Stream {
  const char* name;
  // What one terminal may take at most with this stream, whatever it is
  // resized to.
  long limit_mib;
  // How many times --bytes of output flow at each size: a cell of the
  // styled stream takes some 19 bytes, one of the combining stream 17 and
  // one of both 36, so that 16 MiB alone would not fill a screen of
  // 2048 x 1024.
  std::size_t flow_times;
  std::string (*header)();
  std::string (*narrow)();
  std::string (*wide)();
};

std::string nothing() { return {}; }

// Each limit stands 13 to 19 % above the most its stream took in three
// runs of the round (109, 262, 409, 573 and 27 MiB). The styled and
// combining streams take the most when a full screen of 2048 x 1024
// narrows to one column, which rewraps every cell into a row of its own.
const Stream streams[] = {
    {"text", 128, 1, nothing, narrow_text, wide_text},
    {"styled", 304, 3, nothing, narrow_styled, wide_styled},
    {"combining", 464, 3, nothing, narrow_combining, wide_combining},
    {"both", 656, 5, nothing, narrow_both, wide_both},
    {"images", 32, 1, image_header, image_chunks, image_chunks},
};

// The header once, then the narrow lines while the terminal is narrower
// than 100 columns and the wide ones otherwise, each file whole.
TerminalCreate flowing_request(const std::string& header_path, const std::string& narrow_path,
                               const std::string& wide_path) {
  TerminalCreate request;
  request.program = "/bin/sh";
  request.args = {"-c", "stty raw -echo; cat '" + header_path +
                            "'; while :; do set -- $(stty size); if [ \"$2\" -lt 100 ]; then cat '" + narrow_path +
                            "'; else cat '" + wide_path + "'; fi; done"};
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

// The peak resident size so far starts again from the resident size now,
// so that each stream's terminal is measured on its own.
Result<void> restart_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) return fail("cannot reset the peak resident size through /proc/self/clear_refs");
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
                  mib(status_kib("VmHWM") - before_kib));
    }
  }
  return status_kib("VmHWM") - before_kib;
}

// One terminal flowing with `stream` through the round, then stopped; its
// peak in KiB.
Result<long> measure(TerminalRegistry& registry, const Stream& stream, std::size_t flow_bytes, std::size_t rounds) {
  const TemporaryFile header(stream.header());
  const TemporaryFile narrow(stream.narrow());
  const TemporaryFile wide(stream.wide());
  RETURN_IF_ERROR(restart_peak());
  const long before_kib = status_kib("VmRSS");
  ASSIGN_OR_RETURN(TerminalInfo flowing,
                   registry.create_terminal(flowing_request(header.path(), narrow.path(), wide.path())));
  std::printf("%s, %zu KiB of output at each size:\n", stream.name, (flow_bytes * stream.flow_times) >> 10);
  Result<long> peak_kib = drive(registry, flowing.id, flow_bytes * stream.flow_times, before_kib, rounds);
  Result<void> stopped = registry.terminate_terminal(flowing.id);
  if (!peak_kib) return fail(std::move(peak_kib.error()).context(stream.name));
  if (!stopped) return fail(std::move(stopped.error()).context(cat(stream.name, ": stop failed")));
  return peak_kib;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const std::size_t flow_bytes = options.count("--bytes", default_flow_bytes);
  const std::size_t rounds = options.count("--rounds", 1);
  if (!options.finish("[--bytes N] [--rounds N]")) return 2;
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

  std::printf("round: %zu sizes, %zu time(s)\n", std::size(round_of_sizes), rounds);
  std::vector<long> peaks_kib;
  for (const Stream& stream : streams) {
    Result<long> peak_kib = measure(registry, stream, flow_bytes, rounds);
    if (!peak_kib) {
      std::fprintf(stderr, "bench_terminal_geometry: %s\n", peak_kib.error().to_string().c_str());
      return 1;
    }
    peaks_kib.push_back(*peak_kib);
  }
  std::printf("idle terminal: %.1f MiB resident\n", mib(idle_kib));
  int status = 0;
  for (std::size_t i = 0; i < std::size(streams); ++i) {
    const Stream& stream = streams[i];
    std::printf("peak resident, %s: %.1f MiB (limit %ld MiB), ratio peak/idle %.1f\n", stream.name, mib(peaks_kib[i]),
                stream.limit_mib, idle_kib > 0 ? static_cast<double>(peaks_kib[i]) / idle_kib : 0.0);
    if (peaks_kib[i] > stream.limit_mib * 1024) {
      std::fprintf(stderr, "bench_terminal_geometry: the terminal took %.1f MiB with the %s stream, above %ld MiB\n",
                   mib(peaks_kib[i]), stream.name, stream.limit_mib);
      status = 1;
    }
  }
  return status;
}
