// The command line of a bench: `--NAME N` options that set its sizes (so
// that a smoke run can make it tiny), flags, and whatever else a bench takes
// itself. Each read takes its option off the line; finish() then tells
// whether anything was left over or malformed. For the bench's main thread.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace brindlex::bench {

class BenchOptions {
 public:
  BenchOptions(int argc, char** argv) : program_(argv[0]), args_(argv + 1, argv + argc) {}

  // The text after `name`, if given.
  std::optional<std::string> text(std::string_view name) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] != name) continue;
      if (i + 1 == args_.size()) {
        problem(cat(name, " needs a value"));
        args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i));
        return std::nullopt;
      }
      std::string value = std::move(args_[i + 1]);
      args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i), args_.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return value;
    }
    return std::nullopt;
  }

  // The whole number of at least `least` after `name`, or `fallback` when
  // it is not given (or not such a number, which finish() reports).
  std::size_t count(std::string_view name, std::size_t fallback, std::size_t least = 1) {
    const std::optional<std::string> given = text(name);
    if (!given) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(given->c_str(), &end, 10);
    if (given->empty() || given->front() == '-' || *end != '\0' || errno != 0 || value < least) {
      problem(cat(name, " needs a whole number of at least ", least, ", not '", *given, "'"));
      return fallback;
    }
    return static_cast<std::size_t>(value);
  }

  // Whether `name` is given.
  bool flag(std::string_view name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
      if (*it != name) continue;
      args_.erase(it);
      return true;
    }
    return false;
  }

  // The arguments no read has taken, which the bench then owns.
  std::vector<std::string> take_rest() { return std::exchange(args_, {}); }

  // Whether the line held nothing but what was read; if not, says what was
  // wrong and `usage` on standard error.
  bool finish(const char* usage) const {
    std::string wrong = problem_;
    if (wrong.empty() && !args_.empty()) wrong = cat("unknown argument '", args_.front(), "'");
    if (wrong.empty()) return true;
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program_, wrong.c_str(), program_, usage);
    return false;
  }

 private:
  void problem(std::string text) {
    if (problem_.empty()) problem_ = std::move(text);
  }

  const char* program_;
  std::vector<std::string> args_;
  std::string problem_;
};

}  // namespace brindlex::bench
