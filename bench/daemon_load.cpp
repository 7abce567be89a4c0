// The daemon under load while its ownership deadlines fall due: 1000
// client connections in flight at every moment, each carrying one Ping or
// List (a connection carries exactly one request), driven by a few client
// threads over epoll; a connection that has its answer is closed and a new
// one opened in its place.
//
// Phase 1: a daemon nobody claims, under that load, must stop 5 s after its
// start. Phase 2: a daemon whose owner took a handoff ticket and left must
// stop when the ticket runs out, 120 s after its issue, while the load goes
// on. For each phase: round trips per second, their latency, and how late
// the daemon acted, seen three ways: the first connection refused (the
// listener closed, the first step of the shutdown; a client learns it at
// its next connect, which comes at most about 1 ms later), "service.json"
// removed (after every connection and terminal has been ended), the
// process's exit.
//
// Beside them, measured first in the same run under the same load: a bare
// server in this process with the daemon's shape (a thread per connection)
// and one that answers on its accepting thread.
//
//   bench_daemon_load [--daemon-descriptors N] [--terminals N] [--skip-handoff]
//                     [--connections N] [--baseline-seconds N]
//
// --daemon-descriptors sets the daemon's descriptor limit (default: the
// bench's own, raised to its hard limit), to see what happens when the
// daemon runs out: its "brindlex-pty accept paused" lines are counted.
// --terminals gives each daemon that many `sleep` terminals (default 0), so
// that a List asks each of their actors to refresh, which scans /proc for
// the foreground process; without terminals the figures are those of the
// daemon's connection handling alone. --connections sets the connections
// in flight (default 1000), --baseline-seconds how long each baseline runs
// (default 3). A daemon that does not start, a baseline that answers
// nothing, or a daemon that never closes its listener or closes it early
// fails the bench; closing it late only misses the goal, which is printed.
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "daemon_support.h"
#include "ownership/ownership.h"

using namespace brindlex;
using namespace brindlex::bench;
using namespace std::chrono_literals;

namespace {

constexpr int client_threads = 4;
// Set once by main from the command line, before any load.
int connections_in_flight = 1000;
constexpr auto connect_retry = 1ms;

std::string framed(const std::string& text) {
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(3 - i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return frame + text;
}

// What every client thread counts; merged at the end.
struct LoadCounts {
  std::uint64_t pings = 0;
  std::uint64_t lists = 0;
  std::uint64_t wrong_answers = 0;
  std::uint64_t refused = 0;       // connect: ECONNREFUSED or ENOENT, the listener or its file gone
  std::uint64_t backlog_full = 0;  // connect: EAGAIN
  std::uint64_t cut_off = 0;       // the connection ended before the whole answer
  std::uint64_t other_failures = 0;
  std::vector<float> microseconds;  // each answered round trip, connect to answer
  std::vector<BenchClock::time_point> cut_off_at;
  std::optional<BenchClock::time_point> last_answer;

  void merge(const LoadCounts& other) {
    pings += other.pings;
    lists += other.lists;
    wrong_answers += other.wrong_answers;
    refused += other.refused;
    backlog_full += other.backlog_full;
    cut_off += other.cut_off;
    other_failures += other.other_failures;
    microseconds.insert(microseconds.end(), other.microseconds.begin(), other.microseconds.end());
    cut_off_at.insert(cut_off_at.end(), other.cut_off_at.begin(), other.cut_off_at.end());
    if (other.last_answer && (!last_answer || *other.last_answer > *last_answer)) last_answer = other.last_answer;
  }
};

// The earliest instant any client thread saw something, kept as ticks.
class FirstInstant {
 public:
  void offer(BenchClock::time_point at) {
    const std::int64_t ticks = at.time_since_epoch().count();
    std::int64_t seen = ticks_.load();
    while ((seen == 0 || ticks < seen) && !ticks_.compare_exchange_weak(seen, ticks)) {
    }
  }
  std::optional<BenchClock::time_point> get() const {
    const std::int64_t ticks = ticks_.load();
    if (ticks == 0) return std::nullopt;
    return BenchClock::time_point(BenchClock::duration(ticks));
  }

 private:
  std::atomic<std::int64_t> ticks_{0};
};

struct LoadShared {
  UnixSocketAddress address;
  std::string ping_frame;
  std::string list_frame;
  std::atomic<bool> stop{false};
  FirstInstant first_refused;
};

// One connection slot of a client thread: always one request in flight,
// or waiting to connect again.
struct Slot {
  UniqueFd connection;
  bool list = false;  // this slot's next request
  std::size_t sent = 0;
  std::string answer;  // the frame as it arrives
  BenchClock::time_point started;
  std::optional<BenchClock::time_point> retry_at;
};

class ClientThread {
 public:
  ClientThread(LoadShared& shared, int slots, bool start_with_list)
      : shared_(shared), slots_(static_cast<std::size_t>(slots)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].list = start_with_list ^ (i % 2 == 1);
  }

  void run() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < slots_.size(); ++i) open_request(i);
    epoll_event events[256];
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(epoll_.get(), events, 256, 1);
      for (int e = 0; e < ready; ++e) progress(events[e].data.u64, events[e].events);
      const auto now = BenchClock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].retry_at && *slots_[i].retry_at <= now) open_request(i);
      }
    }
    for (Slot& slot : slots_) slot.connection.reset();
  }

  const LoadCounts& counts() const { return counts_; }

 private:
  const std::string& frame_of(const Slot& slot) const { return slot.list ? shared_.list_frame : shared_.ping_frame; }

  void open_request(std::size_t index) {
    Slot& slot = slots_[index];
    slot.retry_at.reset();
    slot.sent = 0;
    slot.answer.clear();
    slot.started = BenchClock::now();
    slot.connection.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!slot.connection) return retry(slot, counts_.other_failures);
    if (::connect(slot.connection.get(), shared_.address.get(), shared_.address.length) != 0) {
      const int error = errno;
      if (error == EAGAIN) return retry(slot, counts_.backlog_full);
      if (error == ECONNREFUSED || error == ENOENT) {
        shared_.first_refused.offer(BenchClock::now());
        return retry(slot, counts_.refused);
      }
      return retry(slot, counts_.other_failures);
    }
    send_rest(slot);
    if (!slot.connection) return;
    // Writable matters only while the request is not all sent (it
    // nearly always leaves in the first send).
    epoll_event interest{};
    interest.events = EPOLLIN | (slot.sent < frame_of(slot).size() ? EPOLLOUT : 0u);
    interest.data.u64 = index;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.connection.get(), &interest) != 0) {
      return retry(slot, counts_.other_failures);
    }
  }

  void retry(Slot& slot, std::uint64_t& counter) {
    ++counter;
    slot.connection.reset();
    slot.retry_at = BenchClock::now() + connect_retry;
  }

  void send_rest(Slot& slot) {
    const std::string& frame = frame_of(slot);
    while (slot.sent < frame.size()) {
      const ssize_t sent =
          ::send(slot.connection.get(), frame.data() + slot.sent, frame.size() - slot.sent, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EAGAIN) return;
        return cut_off(slot);
      }
      slot.sent += static_cast<std::size_t>(sent);
    }
  }

  void cut_off(Slot& slot) {
    counts_.cut_off_at.push_back(BenchClock::now());
    retry(slot, counts_.cut_off);
  }

  void progress(std::uint64_t index, std::uint32_t ready) {
    Slot& slot = slots_[index];
    if (!slot.connection) return;
    if ((ready & EPOLLOUT) && slot.sent < frame_of(slot).size()) {
      send_rest(slot);
      if (slot.connection && slot.sent == frame_of(slot).size()) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u64 = index;
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.connection.get(), &interest);
      }
    }
    if (!slot.connection || !(ready & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(slot.connection.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) return cut_off(slot);
      slot.answer.append(buffer, static_cast<std::size_t>(got));
      if (answer_complete(slot)) return finish(index);
    }
  }

  static bool answer_complete(const Slot& slot) {
    if (slot.answer.size() < 4) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(slot.answer[static_cast<std::size_t>(i)]);
    return slot.answer.size() >= 4 + static_cast<std::size_t>(length);
  }

  void finish(std::size_t index) {
    Slot& slot = slots_[index];
    const auto now = BenchClock::now();
    Result<Response> answer = deserialize_response(std::string_view(slot.answer).substr(4));
    const bool right = answer && (slot.list ? std::holds_alternative<responses::Terminals>(*answer)
                                            : std::holds_alternative<responses::Pong>(*answer));
    if (!right) {
      ++counts_.wrong_answers;
    } else {
      ++(slot.list ? counts_.lists : counts_.pings);
      counts_.microseconds.push_back(
          static_cast<float>(std::chrono::duration<double, std::micro>(now - slot.started).count()));
      counts_.last_answer = now;
    }
    slot.connection.reset();
    slot.list = !slot.list;
    open_request(index);
  }

  LoadShared& shared_;
  std::vector<Slot> slots_;
  UniqueFd epoll_;
  LoadCounts counts_;
};

// The load on one daemon, from start() until stop().
class Load {
 public:
  static Result<std::unique_ptr<Load>> prepare(const std::string& socket, const std::string& token) {
    auto load = std::make_unique<Load>();
    Result<UnixSocketAddress> address = unix_socket_address(socket);
    if (!address) return fail(std::move(address.error()));
    load->shared_.address = *address;
    std::string ping;
    std::string list;
    if (!serialize_envelope(Envelope{token, requests::Ping{}}, ping) ||
        !serialize_envelope(Envelope{token, requests::List{}}, list)) {
      return fail("cannot write the requests");
    }
    load->shared_.ping_frame = framed(ping);
    load->shared_.list_frame = framed(list);
    return load;
  }

  void start() {
    started_ = BenchClock::now();
    for (int t = 0; t < client_threads; ++t) {
      const int slots = connections_in_flight / client_threads + (t < connections_in_flight % client_threads ? 1 : 0);
      clients_.push_back(std::make_unique<ClientThread>(shared_, slots, t % 2 == 1));
    }
    for (auto& client : clients_) threads_.emplace_back([raw = client.get()] { raw->run(); });
  }

  LoadCounts stop() {
    shared_.stop.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    LoadCounts total;
    for (auto& client : clients_) total.merge(client->counts());
    return total;
  }

  BenchClock::time_point started() const { return started_; }
  std::optional<BenchClock::time_point> first_refused() const { return shared_.first_refused.get(); }

 private:
  LoadShared shared_;
  std::vector<std::unique_ptr<ClientThread>> clients_;
  std::vector<std::thread> threads_;
  BenchClock::time_point started_;
};

// A stand-in server in this process with the daemon's shape and nothing
// else, the baseline of the round trips: a non-blocking listener polled on
// one thread, at most 64 accepts a pass, and each connection made blocking
// and answered (Pong, or an empty Terminals for a List) with the project's
// codec, either on a thread of its own (reaped in every pass, as the daemon
// does) or right on the accepting thread.
class BareServer {
 public:
  enum class Mode { ThreadPerConnection, Inline };

  static Result<std::unique_ptr<BareServer>> start(const std::string& socket, Mode mode) {
    auto server = std::unique_ptr<BareServer>(new BareServer(mode));
    Result<UnixSocketAddress> address = unix_socket_address(socket);
    if (!address) return fail(std::move(address.error()));
    server->listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!server->listener_ || ::bind(server->listener_.get(), address->get(), address->length) != 0 ||
        ::listen(server->listener_.get(), -1) != 0) {
      return fail(Error::from_errno("bare server", errno));
    }
    server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
    return server;
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  ~BareServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  explicit BareServer(Mode mode) : mode_(mode) {}

  static void answer(UniqueFd connection) {
    Result<Envelope> envelope = read_request_envelope(connection.get());
    if (!envelope) return;
    const Response response = std::holds_alternative<requests::List>(envelope->request)
                                  ? Response(responses::Terminals{})
                                  : Response(responses::Pong{"0123456789abcdef0123456789abcdef", 1, 7, {"rename"}});
    (void)write_response_frame(connection.get(), response);
  }

  void reap() {
    std::vector<Entry> live;
    for (Entry& entry : entries_) {
      if (entry.done->load()) {
        entry.thread.join();
      } else {
        live.push_back(std::move(entry));
      }
    }
    entries_ = std::move(live);
  }

  void serve() {
    while (!stop_.load()) {
      reap();
      for (int attempt = 0; attempt < 64; ++attempt) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) break;
        int blocking = 0;
        ::ioctl(connection.get(), FIONBIO, &blocking);
        if (mode_ == Mode::Inline) {
          answer(std::move(connection));
          continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back(Entry{done, std::thread([done, connection = std::move(connection)]() mutable {
                                   answer(std::move(connection));
                                   done->store(true);
                                 })});
      }
      pollfd ready{listener_.get(), POLLIN, 0};
      (void)::poll(&ready, 1, 10);
    }
    for (Entry& entry : entries_) entry.thread.join();
  }

  const Mode mode_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::vector<Entry> entries_;
  std::thread thread_;
};

// Round trips per second of the load on a bare server for `seconds`.
double bare_server_rate(const BenchDirs& dirs, BareServer::Mode mode, std::chrono::seconds seconds) {
  const std::string socket = dirs.socket_base() + (mode == BareServer::Mode::Inline ? "/bare-inline" : "/bare-threads");
  std::error_code ignored;
  std::filesystem::create_directories(dirs.socket_base(), ignored);
  Result<std::unique_ptr<BareServer>> server = BareServer::start(socket, mode);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
    return 0;
  }
  Result<std::unique_ptr<Load>> load = Load::prepare(socket, "token");
  if (!load) {
    std::fprintf(stderr, "%s\n", load.error().to_string().c_str());
    return 0;
  }
  (*load)->start();
  std::this_thread::sleep_for(seconds);
  const LoadCounts counts = (*load)->stop();
  const double rate = static_cast<double>(counts.pings + counts.lists) / static_cast<double>(seconds.count());
  const std::vector<double> round_trips(counts.microseconds.begin(), counts.microseconds.end());
  std::printf("  bare server, %s: %.0f round trips/s, p50 %.2f ms, p99 %.2f ms, %llu failed\n",
              mode == BareServer::Mode::Inline ? "answers on the accepting thread" : "one thread per connection", rate,
              percentile(round_trips, 0.5) / 1e3, percentile(round_trips, 0.99) / 1e3,
              static_cast<unsigned long long>(counts.wrong_answers + counts.cut_off + counts.other_failures));
  return rate;
}

// The daemon's peak count of threads and open descriptors, sampled from
// /proc every 20 ms on a thread of its own until it goes.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : thread_([this, pid] { sample(pid); }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long threads() const { return threads_; }
  long descriptors() const { return descriptors_; }

 private:
  void sample(pid_t pid) {
    const std::string fd_dir = cat("/proc/", pid, "/fd");
    while (!stop_.load()) {
      std::error_code error;
      long open = 0;
      for (std::filesystem::directory_iterator it(fd_dir, error), end; !error && it != end; it.increment(error)) ++open;
      descriptors_ = std::max(descriptors_, open);
      std::ifstream status(cat("/proc/", pid, "/status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) threads_ = std::max(threads_, std::stol(line.substr(8)));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::atomic<bool> stop_{false};
  long threads_ = 0;
  long descriptors_ = 0;
  std::thread thread_;
};

struct LoadOptions {
  DaemonOptions daemon;
  int terminals = 0;
  bool handoff = true;
};

// The terminals that each List refreshes, and what one List costs on the
// daemon before the load starts.
Result<void> create_listed_terminals(const BenchDaemon& daemon, int count) {
  const requests::Create create = sleeper_request();
  for (int i = 0; i < count; ++i) {
    Result<TerminalInfo> created = client_create(daemon.handle(), create);
    if (!created) return fail(std::move(created.error()));
  }
  std::vector<double> microseconds;
  for (int i = 0; i < 20; ++i) {
    const auto start = BenchClock::now();
    if (Result<std::vector<TerminalInfo>> listed = client_list(daemon.handle()); !listed) {
      return fail(std::move(listed.error()));
    }
    microseconds.push_back(seconds_since(start) * 1e6);
  }
  std::printf("  before the load: one List of %d terminal(s) on a fresh connection takes %.2f ms (p50 of 20)\n", count,
              percentile(microseconds, 0.5) / 1e3);
  return {};
}

std::string late_text(std::optional<BenchClock::time_point> at, BenchClock::time_point expected) {
  if (!at) return "not seen";
  return cat(std::to_string(milliseconds_between(expected, *at)).substr(0, 8), " ms");
}

struct PhaseResult {
  bool completed = false;     // the daemon closed its listener, and not early
  bool deadline_met = false;  // ... and less than 50 ms late
  double round_trips_per_second = 0;
};

// The daemon's standard error, each distinct line once with its count.
void print_daemon_lines(const BenchDaemon& daemon) {
  std::map<std::string, int> counts;
  for (const std::string& line : lines_starting_with(daemon.error_output(), "")) ++counts[line];
  if (counts.empty()) std::printf("  daemon's standard error: empty\n");
  for (const auto& [line, count] : counts) std::printf("  daemon said %6d x: %s\n", count, line.c_str());
}

// The load on `daemon` until its process has ended (at most `timeout`).
struct LoadRun {
  std::unique_ptr<Load> load;
  LoadCounts counts;
  long peak_threads = 0;
  long peak_descriptors = 0;
};

Result<LoadRun> load_until_exit(BenchDaemon& daemon, std::chrono::seconds timeout) {
  Result<std::unique_ptr<Load>> load = Load::prepare(daemon.registration().socket, daemon.registration().token);
  if (!load) return fail(std::move(load.error()));
  PeakSampler peaks(daemon.pid());
  (*load)->start();
  daemon.wait_exit(timeout);
  peaks.stop();
  LoadRun run{std::move(*load), {}, peaks.threads(), peaks.descriptors()};
  run.counts = run.load->stop();
  return run;
}

// Cut-offs more than this before the deadline happened while the daemon
// still served (a connection it could not keep, out of descriptors); later
// ones are taken for its shutdown.
constexpr auto serving_margin = 10ms;

PhaseResult report_phase(BenchDaemon& daemon, const LoadRun& run, BenchClock::time_point expected,
                         const char* expected_from) {
  const Load& load = *run.load;
  const LoadCounts& counts = run.counts;
  const auto refused = load.first_refused();
  std::size_t cut_off_serving = 0;
  std::optional<BenchClock::time_point> first_cut_off_late;
  for (const BenchClock::time_point at : counts.cut_off_at) {
    if (at < expected - serving_margin) {
      ++cut_off_serving;
    } else if (!first_cut_off_late || at < *first_cut_off_late) {
      first_cut_off_late = at;
    }
  }
  const auto removed = daemon.watch().removed();
  const auto exited = daemon.wait_exit(0ms);
  const BenchClock::time_point load_end = refused ? *refused : exited ? *exited : BenchClock::now();
  const double seconds = std::chrono::duration<double>(load_end - load.started()).count();
  const std::uint64_t answered = counts.pings + counts.lists;
  std::printf("  load: %d connections in flight on %d client threads for %.1f s\n", connections_in_flight,
              client_threads, seconds);
  std::printf("  answered: %llu (%llu ping, %llu list), %.0f round trips/s\n",
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(counts.pings),
              static_cast<unsigned long long>(counts.lists), static_cast<double>(answered) / seconds);
  const std::vector<double> round_trips(counts.microseconds.begin(), counts.microseconds.end());
  std::printf("  round trip (connect to answer): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(round_trips, 0.5) / 1e3, percentile(round_trips, 0.99) / 1e3,
              percentile(round_trips, 1.0) / 1e3);
  std::printf(
      "  failures: %llu wrong answers, %llu cut off before the answer (%zu of them more than 10 ms before "
      "the deadline), %llu connects with a full backlog, %llu refused, %llu other\n",
      static_cast<unsigned long long>(counts.wrong_answers), static_cast<unsigned long long>(counts.cut_off),
      cut_off_serving, static_cast<unsigned long long>(counts.backlog_full),
      static_cast<unsigned long long>(counts.refused), static_cast<unsigned long long>(counts.other_failures));
  std::printf("  deadline expected at %s; lateness:\n", expected_from);
  std::printf("    first connection cut off near the deadline:  %s\n", late_text(first_cut_off_late, expected).c_str());
  std::printf("    first connection refused (listener closed): %s\n", late_text(refused, expected).c_str());
  std::printf("    last answer read:                            %s\n", late_text(counts.last_answer, expected).c_str());
  std::printf("    service.json removed:                        %s\n", late_text(removed, expected).c_str());
  std::printf("    process exit:                                %s (%s)\n", late_text(exited, expected).c_str(),
              daemon.status() ? exit_status_text(*daemon.status()).c_str() : "still running");
  std::printf("  the daemon's peak: %ld threads, %ld open descriptors\n", run.peak_threads, run.peak_descriptors);
  print_daemon_lines(daemon);
  PhaseResult result;
  result.round_trips_per_second = static_cast<double>(answered) / seconds;
  if (refused) {
    const double late = milliseconds_between(expected, *refused);
    result.completed = late >= -1.0;
    result.deadline_met = result.completed && late < 50.0;
  }
  const bool exit_in_time = exited && milliseconds_between(expected, *exited) < 50.0;
  std::printf("  goal (listener closed under 50 ms late): %s; exited under 50 ms late: %s\n",
              result.deadline_met ? "met" : "MISSED", exit_in_time ? "yes" : "no");
  return result;
}

// Phase 1: nobody claims the daemon; it must stop 5 s after its start,
// taken as the instant "service.json" appeared.
PhaseResult owner_claim_phase(const BenchDirs& dirs, const LoadOptions& options) {
  std::printf("owner claim deadline (nobody claims; stop 5 s after start)\n");
  Result<BenchDaemon> daemon = BenchDaemon::start(dirs, "unclaimed", options.daemon);
  if (!daemon) {
    std::fprintf(stderr, "daemon: %s\n", daemon.error().to_string().c_str());
    return {};
  }
  const BenchClock::time_point expected = *daemon->watch().published() + owner_claim_timeout;
  if (Result<void> created = create_listed_terminals(*daemon, options.terminals); !created) {
    std::fprintf(stderr, "create: %s\n", created.error().to_string().c_str());
    return {};
  }
  Result<LoadRun> run = load_until_exit(*daemon, 30s);
  if (!run) {
    std::fprintf(stderr, "load: %s\n", run.error().to_string().c_str());
    return {};
  }
  return report_phase(*daemon, *run, expected, "service.json published + 5 s");
}

// Phase 2: the owner takes a ticket and leaves; the daemon must stop 120 s
// after the ticket's issue, taken as the instant its answer arrived (the
// issue lies between the request's send and that instant).
PhaseResult handoff_phase(const BenchDirs& dirs, const LoadOptions& options) {
  std::printf("handoff deadline (the owner took a ticket and left; stop at issue + 120 s)\n");
  Result<OwnedBenchDaemon> owned = start_owned_daemon(dirs, "handed-off", options.daemon);
  if (!owned) {
    std::fprintf(stderr, "%s\n", owned.error().to_string().c_str());
    return {};
  }
  BenchDaemon& daemon = owned->daemon;
  if (Result<void> created = create_listed_terminals(daemon, options.terminals); !created) {
    std::fprintf(stderr, "create: %s\n", created.error().to_string().c_str());
    return {};
  }
  const auto asked = BenchClock::now();
  Result<Response> answer = daemon.exchange(owned->owner.get(), requests::PrepareHandoff{});
  const auto answered = BenchClock::now();
  const auto wall_answered = std::chrono::system_clock::now();
  const auto* ticket = answer ? std::get_if<responses::Handoff>(&*answer) : nullptr;
  if (ticket == nullptr) {
    std::fprintf(stderr, "handoff: %s\n",
                 answer ? debug_response(*answer).c_str() : answer.error().to_string().c_str());
    return {};
  }
  owned->owner.reset();
  Result<LoadRun> run = load_until_exit(daemon, 150s);
  if (!run) {
    std::fprintf(stderr, "load: %s\n", run.error().to_string().c_str());
    return {};
  }
  const BenchClock::time_point expected = answered + handoff_ttl;
  PhaseResult result = report_phase(daemon, *run, expected, "the ticket's answer + 120 s");
  // The same exit seen against the ticket's own wall-clock expiry (whole
  // milliseconds), the wall clock read beside the monotonic one.
  const double wall_answered_ms = std::chrono::duration<double, std::milli>(wall_answered.time_since_epoch()).count();
  std::printf("  the ticket's request took %.3f ms; expires_at - (its answer + 120 s) = %.1f ms (wall clock)\n",
              milliseconds_between(asked, answered),
              static_cast<double>(ticket->expires_at) - wall_answered_ms - 120000.0);
  if (const auto exited = daemon.wait_exit(0ms)) {
    std::printf("  process exit against expires_at: %.1f ms late\n",
                wall_answered_ms + milliseconds_between(answered, *exited) - static_cast<double>(ticket->expires_at));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions arguments(argc, argv);
  LoadOptions options;
  const std::size_t descriptors = arguments.count("--daemon-descriptors", 0);
  if (descriptors > 0) options.daemon.descriptor_limit = static_cast<rlim_t>(descriptors);
  options.terminals = static_cast<int>(arguments.count("--terminals", 0, 0));
  options.handoff = !arguments.flag("--skip-handoff");
  connections_in_flight = static_cast<int>(arguments.count("--connections", 1000));
  const std::chrono::seconds baseline(arguments.count("--baseline-seconds", 3));
  if (!arguments.finish("[--daemon-descriptors N] [--terminals N] [--skip-handoff] [--connections N] "
                        "[--baseline-seconds N]")) {
    return 2;
  }
  const rlim_t limit = raise_descriptor_limit();
  std::printf("descriptor limit: bench %llu, daemon %llu; %d terminal(s) listed\n",
              static_cast<unsigned long long>(limit),
              static_cast<unsigned long long>(options.daemon.descriptor_limit.value_or(limit)), options.terminals);
  BenchDirs dirs;
  std::printf("baselines (%lld s each, the same load)\n", static_cast<long long>(baseline.count()));
  const double bare_threads = bare_server_rate(dirs, BareServer::Mode::ThreadPerConnection, baseline);
  const double bare_inline = bare_server_rate(dirs, BareServer::Mode::Inline, baseline);
  if (bare_threads <= 0 || bare_inline <= 0) {
    std::fprintf(stderr, "bench_daemon_load: a bare server answered nothing\n");
    return 1;
  }
  const PhaseResult claim = owner_claim_phase(dirs, options);
  PhaseResult handed_off{true, true};
  if (options.handoff) handed_off = handoff_phase(dirs, options);
  std::printf("ratio daemon/bare server with a thread per connection: %.2f while awaiting its owner",
              claim.round_trips_per_second / bare_threads);
  if (options.handoff)
    std::printf(", %.2f while awaiting the successor", handed_off.round_trips_per_second / bare_threads);
  std::printf("\nratio daemon/bare server answering on the accepting thread: %.2f\n",
              claim.round_trips_per_second / bare_inline);
  if (!claim.completed) std::fprintf(stderr, "bench_daemon_load: the owner claim phase failed\n");
  if (!handed_off.completed) std::fprintf(stderr, "bench_daemon_load: the handoff phase failed\n");
  return claim.completed && handed_off.completed ? 0 : 1;
}
