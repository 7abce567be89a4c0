// A terminal actor driven directly by a test: its channels are made here,
// its master is a real pseudo-terminal whose slave the test keeps, and the
// test plays the reader, the writer, the waiter and the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "ghostty/effects.h"
#include "ghostty/test_emulator.h"
#include "pty/command.h"
#include "pty/pty_pair.h"
#include "subscription/terminal_event.h"
#include "terminal/actor_message.h"
#include "terminal/terminal_actor.h"

namespace brindlex::testing {

// Long enough for sanitizer builds on a busy machine; only reached when
// something is broken.
inline constexpr std::chrono::seconds patience{10};
// How long a test watches for something that must not happen.
inline constexpr std::chrono::milliseconds quiet_period{100};

inline Clock::time_point deadline() { return Clock::now() + patience; }

struct ActorOptions {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::uint64_t budget = 2097152;
  std::string title = "start";
  // Queued before the actor runs, so it finds them all waiting at once.
  std::vector<ActorMessage> queued = {};
  // Installed on the actor thread before it starts.
  WritePtyFault write_fault = nullptr;
  bool poison_info = false;
};

// What the actor thread left behind, readable after join().
struct ActorOutcome {
  std::optional<Result<void>> result;  // none when it ended by an exception
  ThreadEnd end = ThreadEnd::Normal;
};

class ActorHarness {
 public:
  explicit ActorHarness(ActorOptions options = {});
  ~ActorHarness();
  ActorHarness(const ActorHarness&) = delete;
  ActorHarness& operator=(const ActorHarness&) = delete;

  // Whether the actor sent its readiness, waiting for it or its end.
  bool ready();

  void send(ActorMessage message);
  void output(std::string bytes) { send(messages::Output{std::move(bytes)}); }
  // Closes an output batch without a reply or any effect.
  void break_batch() { send(messages::Detach{"no-such-attachment"}); }

  // Sends the request `make(reply)` builds and waits for its answer. A
  // request the actor never answers fails the test and gives an error.
  template <class T, class Make>
  Result<T> ask(Make make) {
    auto [reply, answer] = make_channel<Result<T>>(1);
    send(make(std::move(reply)));
    return await(answer);
  }
  template <class T>
  static Result<T> await(const Receiver<Result<T>>& answer);

  Result<ReplayChunk> replay(std::uint64_t offset);
  Result<AttachmentGrant> subscribe(const std::string& id, Role role, bool takeover = false, std::uint64_t offset = 0);
  Result<void> write(std::string data, std::optional<std::string> id = std::nullopt);
  Result<void> resize(std::uint16_t cols, std::uint16_t rows, std::optional<std::string> id = std::nullopt);
  Result<void> input(const std::string& id, std::optional<std::string> data, std::uint16_t cols, std::uint16_t rows);
  Result<void> rename(std::optional<std::string> title);
  // A round trip: everything sent before it has been served.
  void sync();

  TerminalInfo info() const;
  SharedTerminalInfo shared_info() const { return info_; }
  // The next buffer the actor queued for the writer, if one comes in time.
  std::optional<std::string> next_write(Clock::time_point until);
  // Lets go of the writer's end: the writer has stopped.
  void stop_writer() { writer_.reset(); }
  int slave_fd() const { return slave_.fd(); }
  // Starts a child on the terminal's slave.
  Result<Child> spawn(const CommandSpec& spec) { return spawn_command(slave_, spec); }
  // Another sender on the actor's command queue, as an Attachment holds.
  Sender<ActorMessage> commands() const { return commands_; }

  void stop() { stop_.reset(); }
  // Lets go of the test's command sender, the last one.
  void close_commands() { commands_.reset(); }
  // Waits for the actor thread to end.
  ActorOutcome join();
  // Whether the actor thread has ended, within `until`.
  bool done_by(Clock::time_point until) const;

 private:
  SharedTerminalInfo info_;
  SlavePty slave_;
  Sender<ActorMessage> commands_;
  Receiver<std::string> writer_;
  Receiver<ReadySignal> init_;
  SignalSender stop_;
  SignalReceiver actor_done_;
  std::shared_ptr<ActorOutcome> outcome_;
  NamedThread thread_;
};

// The next event, if one comes in time; none also when the queue closed.
std::optional<TerminalEvent> next_event(const Receiver<TerminalEvent>& events, Clock::time_point until = deadline());
// Whether the queue is closed with nothing left, within `until`.
bool closed_by(const Receiver<TerminalEvent>& events, Clock::time_point until);
// Every event queued now, without waiting.
std::vector<TerminalEvent> drain(const Receiver<TerminalEvent>& events);

template <class T>
Result<T> ActorHarness::await(const Receiver<Result<T>>& answer) {
  auto got = answer.recv_until(deadline());
  if (!got) {
    return fail(got.error() == RecvError::Timeout ? "test: no answer in time" : "test: reply channel closed");
  }
  return std::move(*got);
}

inline ActorHarness::ActorHarness(ActorOptions options) : outcome_(std::make_shared<ActorOutcome>()) {
  auto pair = open_pty(PtySize{.rows = options.rows, .cols = options.cols, .pixel_width = 0, .pixel_height = 0});
  if (!pair) throw std::runtime_error(pair.error().to_string());
  slave_ = std::move(pair->slave);

  TerminalInfo record;
  record.id = 7;
  record.title = options.title;
  record.cols = options.cols;
  record.rows = options.rows;
  info_ = std::make_shared<PoisonRwLock<TerminalInfo>>(std::move(record));
  if (options.poison_info) poison(*info_);

  auto [commands, command_receiver] = make_channel<ActorMessage>(actor_command_capacity);
  auto [writer_sender, writer_receiver] = make_channel<std::string>(writer_queue_capacity);
  auto [init_sender, init_receiver] = make_channel<ReadySignal>(1);
  auto [stop_sender, stop_receiver] = make_signal();
  auto [done_sender, done_receiver] = make_signal();
  commands_ = std::move(commands);
  writer_ = std::move(writer_receiver);
  init_ = std::move(init_receiver);
  stop_ = std::move(stop_sender);
  actor_done_ = std::move(done_receiver);
  for (ActorMessage& message : options.queued) send(std::move(message));

  ActorStart start{
      .writer_queue = std::move(writer_sender),
      .init_reply = std::move(init_sender),
      .commands = std::move(command_receiver),
      .stop_signal = std::move(stop_receiver),
      .info = info_,
      .master = std::move(pair->master),
      .terminal_output_budget = options.budget,
      .cols = options.cols,
      .rows = options.rows,
  };
  // The body holds actor_done like the daemon's actor thread does: it is
  // released however the actor ends, an exception included.
  auto body = [start = std::move(start), done = std::move(done_sender), outcome = outcome_,
               fault = options.write_fault]() mutable {
    set_write_pty_fault_for_testing(fault);
    SignalSender held_until_end = std::move(done);
    outcome->result = run_terminal_actor(std::move(start));
  };
  auto thread = NamedThread::start("brindlex-pty-actor-7", std::move(body));
  if (!thread) throw std::runtime_error(thread.error().to_string());
  thread_ = std::move(*thread);
}

inline ActorHarness::~ActorHarness() {
  stop();
  if (thread_.joinable()) thread_.join();
}

inline bool ActorHarness::ready() { return init_.recv_until(deadline()).has_value(); }

inline void ActorHarness::send(ActorMessage message) { (void)commands_.send(std::move(message)); }

inline Result<ReplayChunk> ActorHarness::replay(std::uint64_t offset) {
  return ask<ReplayChunk>([offset](ReplySender<ReplayChunk> reply) {
    return messages::Replay{std::move(reply), offset};
  });
}

inline Result<AttachmentGrant> ActorHarness::subscribe(const std::string& id, Role role, bool takeover,
                                                       std::uint64_t offset) {
  return ask<AttachmentGrant>([&](ReplySender<AttachmentGrant> reply) {
    return messages::Subscribe{std::move(reply), id, offset, role, takeover};
  });
}

inline Result<void> ActorHarness::write(std::string data, std::optional<std::string> id) {
  return ask<void>([&](ReplySender<void> reply) {
    return messages::Write{std::move(reply), std::move(data), std::move(id)};
  });
}

inline Result<void> ActorHarness::resize(std::uint16_t cols, std::uint16_t rows, std::optional<std::string> id) {
  return ask<void>([&](ReplySender<void> reply) {
    return messages::Resize{std::move(reply), std::move(id), cols, rows};
  });
}

inline Result<void> ActorHarness::input(const std::string& id, std::optional<std::string> data, std::uint16_t cols,
                                        std::uint16_t rows) {
  return ask<void>([&](ReplySender<void> reply) {
    return messages::Input{std::move(reply), id, std::move(data), cols, rows};
  });
}

inline Result<void> ActorHarness::rename(std::optional<std::string> title) {
  return ask<void>([&](ReplySender<void> reply) { return messages::Rename{std::move(reply), std::move(title)}; });
}

inline void ActorHarness::sync() { (void)replay(0); }

inline TerminalInfo ActorHarness::info() const { return *info_->read(); }

inline std::optional<std::string> ActorHarness::next_write(Clock::time_point until) {
  auto bytes = writer_.recv_until(until);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

inline ActorOutcome ActorHarness::join() {
  if (thread_.joinable()) outcome_->end = thread_.join();
  return *outcome_;
}

inline bool ActorHarness::done_by(Clock::time_point until) const {
  Select select;
  select.add_recv(actor_done_);
  return select.wait_until(until).has_value();
}

inline std::optional<TerminalEvent> next_event(const Receiver<TerminalEvent>& events, Clock::time_point until) {
  auto event = events.recv_until(until);
  if (!event) return std::nullopt;
  return std::move(*event);
}

inline bool closed_by(const Receiver<TerminalEvent>& events, Clock::time_point until) {
  for (;;) {
    auto event = events.recv_until(until);
    if (!event) return event.error() == RecvError::Disconnected;
  }
}

inline std::vector<TerminalEvent> drain(const Receiver<TerminalEvent>& events) {
  std::vector<TerminalEvent> out;
  while (auto event = events.try_recv()) out.push_back(std::move(*event));
  return out;
}

}  // namespace brindlex::testing
