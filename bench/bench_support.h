// Shared pieces of the terminal benches: the deterministic output stream,
// temporary files, memory figures and simple statistics. Each bench is one
// program on one thread of control; none of this is thread-safe.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/request.h"

namespace brindlex::bench {

using BenchClock = std::chrono::steady_clock;

inline double seconds_since(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Mixed text and SGR sequences, the same bytes on every run: words of
// printable ASCII, colour and attribute changes now and then, lines ended
// by CR LF so the terminal scrolls.
inline std::string make_terminal_stream(std::size_t size) {
  static const char* const sgr[] = {"\033[0m",    "\033[1m",        "\033[31m",
                                    "\033[1;32m", "\033[38;5;208m", "\033[48;2;10;20;30m",
                                    "\033[4m",    "\033[7m",        "\033[39;49m"};
  std::string out;
  out.reserve(size + 64);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::size_t column = 0;
  while (out.size() < size) {
    const std::uint32_t pick = next();
    if (pick % 11 == 0) {
      out += sgr[(pick >> 8) % (sizeof sgr / sizeof *sgr)];
      continue;
    }
    const std::size_t word = 1 + (pick >> 4) % 9;
    for (std::size_t i = 0; i < word; ++i) out.push_back(static_cast<char>('a' + next() % 26));
    column += word + 1;
    if (column > 100) {
      out += "\r\n";
      column = 0;
    } else {
      out.push_back(' ');
    }
  }
  out.resize(size);
  return out;
}

// A terminal that stays idle: sleep 1000 at 80 x 24.
inline requests::Create sleeper_request() {
  requests::Create request;
  request.program = "sleep";
  request.args = {"1000"};
  request.cols = 80;
  request.rows = 24;
  return request;
}

// A file holding `content`, removed when the object goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& content) {
    char pattern[] = "/tmp/brindlex-bench-XXXXXX";
    UniqueFd fd(mkstemp(pattern));
    path_ = pattern;
    std::size_t at = 0;
    while (fd.valid() && at < content.size()) {
      const ssize_t n = write(fd.get(), content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::max(usage.ru_maxrss, status_kib("VmHWM"));
}

// Polls `condition` every 200 microseconds until it holds or `timeout`
// passes.
template <class Condition>
bool wait_for(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const auto deadline = BenchClock::now() + timeout;
  while (!condition()) {
    if (BenchClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

inline double megabytes_per_second(std::size_t bytes, double seconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

}  // namespace brindlex::bench
