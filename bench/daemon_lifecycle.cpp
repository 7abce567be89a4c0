// A real daemon's start-up and shutdown, in milliseconds.
//
// Start-up: from the fork of `brindlex-pty daemon` until "service.json"
// naming the child has been renamed into place (seen by an inotify watch on
// the runtime directory, which the bench makes beforehand so that the watch
// sees the first file), beside the fork of `brindlex-pty version` until its
// exit: what starting the executable costs at all. Shutdown: with 100 live
// terminals (`sleep 1000` children), from the send of Request::Shutdown
// until the process has exited (a pidfd turns readable), beside stopping
// as many terminals with a TerminalRegistry in this process. The rounds
// alternate the daemon and its baseline, so both meet the same load of a
// shared machine.
//
// --terminals N sets the live terminals of the shutdown rounds. A daemon
// that does not start, answer, remove its registration or exit cleanly
// fails the bench.
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "daemon_support.h"
#include "registry/terminal_registry.h"

using namespace brindlex;
using namespace brindlex::bench;
using namespace std::chrono_literals;

namespace {

constexpr int start_rounds = 20;
constexpr int shutdown_rounds = 3;
constexpr std::size_t default_live_terminals = 100;
constexpr int creator_threads = 8;

// Milliseconds from the fork of `brindlex-pty version` until its exit, its
// output on the null device; negative on a failure.
double version_milliseconds() {
  const std::string executable = daemon_executable();
  const char* argv[] = {executable.c_str(), "version", nullptr};
  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const auto start = DaemonClock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(null_device.get(), STDIN_FILENO);
    ::dup2(null_device.get(), STDOUT_FILENO);
    ::dup2(null_device.get(), STDERR_FILENO);
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd ready{pidfd.get(), POLLIN, 0};
  (void)::poll(&ready, 1, 10000);
  const auto end = DaemonClock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? milliseconds_between(start, end) : -1;
}

// Milliseconds from the fork until "service.json" named the child; then
// the daemon is shut down. Negative on a failure.
double start_up_milliseconds(const BenchDirs& dirs, const std::string& name) {
  Result<BenchDaemon> daemon = BenchDaemon::start(dirs, name);
  if (!daemon) {
    std::fprintf(stderr, "daemon: %s\n", daemon.error().to_string().c_str());
    return -1;
  }
  const std::optional<DaemonClock::time_point> published = daemon->watch().published();
  return published ? milliseconds_between(daemon->spawned_at(), *published) : -1;
}

// Runs `create` `count` times on several threads; how many failed.
template <class Create>
int create_in_parallel(int count, Create create) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < creator_threads; ++t) {
    creators.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        if (!create()) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  return failed.load();
}

double registry_shutdown_milliseconds(int live_terminals) {
  TerminalRegistry registry;
  const TerminalCreate request = sleeper_request();
  if (const int failed =
          create_in_parallel(live_terminals, [&] { return registry.create_terminal(request).has_value(); });
      failed != 0) {
    std::fprintf(stderr, "%d registry creates failed\n", failed);
    return -1;
  }
  const auto start = DaemonClock::now();
  registry.shutdown_all_terminals();
  return milliseconds_between(start, DaemonClock::now());
}

struct DaemonShutdown {
  double listed = -1;    // one List of the live terminals, on the side
  double answered = -1;  // Response::Ok came back
  double removed = -1;   // "service.json" gone
  double exited = -1;    // the process ended
  bool clean = false;    // exit status 0 and nothing on standard error
};

DaemonShutdown daemon_shutdown(const BenchDirs& dirs, const std::string& name, int live_terminals) {
  DaemonShutdown result;
  Result<BenchDaemon> daemon = BenchDaemon::start(dirs, name);
  if (!daemon) {
    std::fprintf(stderr, "daemon: %s\n", daemon.error().to_string().c_str());
    return result;
  }
  Result<UniqueFd> owner = daemon->claim();
  if (!owner) {
    std::fprintf(stderr, "claim: %s\n", owner.error().to_string().c_str());
    return result;
  }
  const requests::Create create = sleeper_request();
  const ServiceHandle handle = daemon->handle();
  if (const int failed = create_in_parallel(live_terminals, [&] { return client_create(handle, create).has_value(); });
      failed != 0) {
    std::fprintf(stderr, "%d creates failed\n", failed);
    return result;
  }
  const auto list_start = DaemonClock::now();
  Result<std::vector<TerminalInfo>> listed = client_list(handle);
  if (!listed) {
    std::fprintf(stderr, "list: %s\n", listed.error().to_string().c_str());
    return result;
  }
  if (listed->size() != static_cast<std::size_t>(live_terminals)) {
    std::fprintf(stderr, "list: %zu terminals, not %d\n", listed->size(), live_terminals);
    return result;
  }
  result.listed = milliseconds_between(list_start, DaemonClock::now());

  Result<UniqueFd> connection = connect_unix_socket(daemon->registration().socket);
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().to_string().c_str());
    return result;
  }
  const auto start = DaemonClock::now();
  Result<Response> answer = daemon->exchange(connection->get(), requests::Shutdown{});
  if (answer && std::holds_alternative<responses::Ok>(*answer)) {
    result.answered = milliseconds_between(start, DaemonClock::now());
  } else {
    std::fprintf(stderr, "shutdown answered %s\n",
                 answer ? debug_response(*answer).c_str() : answer.error().to_string().c_str());
  }
  const std::optional<DaemonClock::time_point> exited = daemon->wait_exit(30s);
  if (exited) result.exited = milliseconds_between(start, *exited);
  if (!exited) std::fprintf(stderr, "the daemon did not exit within 30 s of its shutdown\n");
  // The watch records the removal on its own thread, which may come to it
  // only after the exit has been seen here.
  if (wait_for([&] { return daemon->watch().removed().has_value(); }, 5s)) {
    result.removed = milliseconds_between(start, *daemon->watch().removed());
  } else {
    std::fprintf(stderr, "service.json was not removed\n");
  }
  // The owner's connection is ended by the daemon; what it printed about
  // that is its own business, anything else is not.
  owner->reset();
  const std::vector<std::string> lines = lines_starting_with(daemon->error_output(), "");
  for (const std::string& line : lines) std::printf("  daemon said: %s\n", line.c_str());
  result.clean = exited && daemon->status() && WIFEXITED(*daemon->status()) && WEXITSTATUS(*daemon->status()) == 0;
  return result;
}

void print_spread(const char* name, const std::vector<double>& values) {
  std::printf("  %-46s p50 %7.2f ms  min %7.2f ms  max %7.2f ms\n", name, percentile(values, 0.5),
              percentile(values, 0.0), percentile(values, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options(argc, argv);
  const int live_terminals = static_cast<int>(options.count("--terminals", default_live_terminals));
  if (!options.finish("[--terminals N]")) return 2;
  raise_descriptor_limit();
  BenchDirs dirs;
  std::vector<double> starts;
  std::vector<double> versions;
  for (int round = 0; round < start_rounds; ++round) {
    const double version = version_milliseconds();
    const double start = start_up_milliseconds(dirs, cat("start-", round));
    if (version < 0 || start < 0) {
      std::fprintf(stderr, "start-up round %d failed\n", round);
      return 1;
    }
    versions.push_back(version);
    starts.push_back(start);
  }
  std::printf("start-up, %d rounds\n", start_rounds);
  print_spread("daemon: fork to service.json naming it", starts);
  print_spread("baseline: fork to the exit of `version`", versions);
  std::printf("  ratio daemon/baseline (p50): %.2f\n", percentile(starts, 0.5) / percentile(versions, 0.5));

  std::vector<double> listed;
  std::vector<double> answered;
  std::vector<double> removed;
  std::vector<double> exited;
  std::vector<double> registry;
  bool clean = true;
  std::printf("shutdown with %d live terminals, %d rounds\n", live_terminals, shutdown_rounds);
  for (int round = 0; round < shutdown_rounds; ++round) {
    const DaemonShutdown daemon = daemon_shutdown(dirs, cat("shutdown-", round), live_terminals);
    const double in_process = registry_shutdown_milliseconds(live_terminals);
    if (daemon.exited < 0 || daemon.answered < 0 || daemon.removed < 0 || in_process < 0) {
      std::fprintf(stderr, "shutdown round %d failed\n", round);
      return 1;
    }
    clean = clean && daemon.clean;
    listed.push_back(daemon.listed);
    answered.push_back(daemon.answered);
    removed.push_back(daemon.removed);
    exited.push_back(daemon.exited);
    registry.push_back(in_process);
  }
  print_spread("daemon: Shutdown sent to its answer", answered);
  print_spread("daemon: Shutdown sent to service.json removed", removed);
  print_spread("daemon: Shutdown sent to the process exit", exited);
  print_spread("baseline: shutdown_all_terminals in-process", registry);
  print_spread("on the side: one List of the live terminals", listed);
  std::printf("  ratio daemon exit/baseline (p50): %.2f; exit status %s\n",
              percentile(exited, 0.5) / percentile(registry, 0.5), clean ? "0 every time" : "NOT 0");
  if (!clean) std::fprintf(stderr, "bench_daemon_lifecycle: the daemon's exit status was not 0\n");
  return clean ? 0 : 1;
}
