// The command line as whole processes: `list` and `status` against a
// daemon holding 1, 100 and 500 idle terminals (children running sleep),
// and `play` from its start to its first prompt and from `quit` to its
// exit with 10 terminals. Wall times, the median of several runs, beside
// that of `version`, which talks to no daemon.
//
//   bench_client_commands [--terminals N] [--runs N] [EXECUTABLE]
//
// EXECUTABLE defaults to the brindlex-pty beside this program's folder
// (build/release/brindlex-pty). Runtime and socket directories are fresh
// temporary ones. --terminals N sets the last count (a fifth of it is the
// middle one), --runs N the runs of each command. A command that fails, a
// daemon that does not start or a play session that ends early fails the
// bench.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench_options.h"
#include "bench_support.h"
#include "client/client.h"

extern char** environ;

using namespace brindlex;
using namespace brindlex::bench;

namespace {

constexpr int play_terminals = 10;

// Set once by main from the command line, before any run.
int runs = 7;
std::size_t most_terminals = 500;
// Whether anything failed; the figures are printed all the same.
bool failed = false;

void failure(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  failed = true;
}

double median_ms(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return 1000 * seconds[seconds.size() / 2];
}

// A child with its standard input and output on pipes (or output on the
// null device), standard error on the null device.
struct Spawned {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args, bool pipes) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return {};
  const UniqueFd child_input(in[0]);
  const UniqueFd child_output(out[1]);
  Spawned child;
  child.input.reset(in[1]);
  child.output.reset(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, child_input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Reads the child's output until it ends with the playground's prompt;
// false when the output ends first.
bool read_until_prompt(int fd, std::string& seen) {
  for (;;) {
    if (seen.rfind("\npty") != std::string::npos && seen.ends_with("> ")) return true;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
}

bool send_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One run of a command to its end, output dropped; its wall time.
double time_command(const std::string& executable, const std::vector<std::string>& args) {
  const auto start = BenchClock::now();
  const Spawned child = spawn(executable, args, false);
  const int status = wait_status(child.pid);
  const double seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure(cat(args[0], " failed"));
  return seconds;
}

bool fill_daemon(const ServiceHandle& handle, std::size_t count, std::size_t& created) {
  requests::Create create{"sleep", {"1000"}, "/", "sleep", "bench", {}, 80, 24};
  for (; created < count; ++created) {
    Result<TerminalInfo> made = client_create(handle, create);
    if (!made) {
      failure(cat("create failed: ", made.error().to_string()));
      return false;
    }
  }
  return true;
}

void bench_list_and_status(const std::string& executable, const std::string& base) {
  const std::string runtime_dir = base + "/commands";
  Result<ServiceHandle> handle = spawn_and_own_daemon_from(executable, runtime_dir);
  if (!handle) {
    failure(cat("daemon: ", handle.error().to_string()));
    return;
  }
  const std::vector<std::string> options = {"--name", "commands", "--runtime-dir", base};
  // What a process of this program costs before it talks to a daemon.
  std::vector<double> version_times;
  for (int run = 0; run < runs; ++run) version_times.push_back(time_command(executable, {"version"}));
  std::printf("version (no daemon): %.2f ms\n", median_ms(version_times));
  std::printf("%-10s %12s %12s\n", "terminals", "list ms", "status ms");
  std::size_t created = 0;
  for (std::size_t count : {std::size_t{1}, std::max<std::size_t>(1, most_terminals / 5), most_terminals}) {
    if (!fill_daemon(*handle, count, created)) return;
    std::vector<double> list_times;
    std::vector<double> status_times;
    for (int run = 0; run < runs; ++run) {
      std::vector<std::string> list = {"list"};
      list.insert(list.end(), options.begin(), options.end());
      std::vector<std::string> status = {"status"};
      status.insert(status.end(), options.begin(), options.end());
      list_times.push_back(time_command(executable, list));
      status_times.push_back(time_command(executable, status));
    }
    std::printf("%-10zu %12.2f %12.2f\n", count, median_ms(list_times), median_ms(status_times));
  }
  const auto stop_start = BenchClock::now();
  release_owned_daemon(*handle);
  std::printf("daemon release with %zu terminals: %.1f ms\n", most_terminals, 1000 * seconds_since(stop_start));
}

void bench_play(const std::string& executable, const std::string& base) {
  std::vector<double> to_prompt;
  std::vector<double> quit_to_exit;
  for (int run = 0; run < runs; ++run) {
    const auto start = BenchClock::now();
    const Spawned play = spawn(executable, {"play", "--name", "play", "--runtime-dir", base}, true);
    std::string seen;
    if (!read_until_prompt(play.output.get(), seen)) {
      failure("play ended before its prompt");
      return;
    }
    to_prompt.push_back(seconds_since(start));
    for (int i = 0; i < play_terminals; ++i) {
      if (!send_line(play.input.get(), "new sleep 1000") || !read_until_prompt(play.output.get(), seen)) {
        failure(cat("play ended before the prompt after terminal ", i + 1));
        return;
      }
      seen.clear();
    }
    const auto quit_start = BenchClock::now();
    send_line(play.input.get(), "quit");
    const int status = wait_status(play.pid);
    quit_to_exit.push_back(seconds_since(quit_start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure("play failed");
  }
  std::printf("play start to first prompt: %.1f ms\n", median_ms(to_prompt));
  std::printf("play quit to exit with %d terminals: %.1f ms\n", play_terminals, median_ms(quit_to_exit));
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  most_terminals = options.count("--terminals", most_terminals);
  runs = static_cast<int>(options.count("--runs", static_cast<std::size_t>(runs)));
  std::vector<std::string> rest = options.take_rest();
  if (rest.size() > 1 || (!rest.empty() && rest.front().starts_with("--"))) {
    std::fprintf(stderr, "usage: %s [--terminals N] [--runs N] [EXECUTABLE]\n", argv[0]);
    return 2;
  }
  if (!options.finish("[--terminals N] [--runs N] [EXECUTABLE]")) return 2;
  std::error_code error;
  const Result<std::string> own = own_executable_path();
  const std::filesystem::path self = own ? *own : std::string();
  const std::string executable =
      !rest.empty() ? rest.front() : (self.parent_path().parent_path() / "brindlex-pty").string();
  char pattern[] = "/tmp/brindlex-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string base = pattern;
  setenv("BRINDLEX_PTY_SOCKET_DIR", base.c_str(), 1);
  std::printf("executable: %s (median of %d runs)\n", executable.c_str(), runs);
  bench_list_and_status(executable, base);
  bench_play(executable, base);
  std::filesystem::remove_all(base, error);
  return failed ? 1 : 0;
}
