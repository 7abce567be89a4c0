#include "terminal/terminal_actor.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/poison_lock.h"
#include "base/strings.h"
#include "ghostty/emulator.h"
#include "ghostty/format_screen.h"
#include "protocol/frame.h"
#include "protocol/response.h"
#include "protocol/terminal_info.h"
#include "pty/foreground.h"
#include "screen/replay_ring.h"
#include "screen/screen_queries.h"
#include "subscription/subscribers.h"
#include "subscription/terminal_event.h"
#include "terminal/terminal_title.h"
#include "terminal/writer_backlog.h"

namespace brindlex {

namespace {

constexpr std::size_t output_batch_bytes = 8192;

// Sleeps until the stop signal fires, a message comes or the writer's
// queue has room.
void wait_for_message_or_room(const SignalReceiver& stop, const Receiver<ActorMessage>& commands,
                              const Sender<std::string>& writer_queue) {
  Select select;
  select.add_recv(stop);
  select.add_recv(commands);
  select.add_send(writer_queue);
  select.wait();
}

// Answers a request without waiting (its channel has one free slot); a
// requester that has gone is ignored.
template <class T, class V>
void reply(const ReplySender<T>& to, V&& value) {
  Result<T> answer(std::forward<V>(value));
  (void)to.try_send(std::move(answer));
}

void reply_ok(const ReplySender<void>& to) { reply(to, Result<void>()); }

// What a Resized event carries: the checkpoint, or, when it would not fit
// the event's frame, the reason each subscriber gets in its place.
Result<std::string> event_checkpoint(std::optional<std::string> checkpoint) {
  if (!checkpoint) return fail(too_large_to_send("resized event", std::nullopt));
  return std::move(*checkpoint);
}

struct OutputBatch {
  std::string bytes;
  std::optional<ActorMessage> next;  // the message of another kind that closed the batch
};

// `first` is the data of the Output message just taken from `commands`.
OutputBatch collect_output_batch(const Receiver<ActorMessage>& commands, std::string first) {
  const Clock::time_point deadline = Clock::now() + output_batch_window;
  OutputBatch batch{std::move(first), std::nullopt};
  while (batch.bytes.size() < output_batch_bytes) {
    auto message = commands.recv_until(deadline);
    if (!message) break;  // the deadline passed with nothing queued, or the queue closed
    if (auto* output = std::get_if<messages::Output>(&*message)) {
      batch.bytes += output->data;
      continue;
    }
    batch.next = std::move(*message);
    break;
  }
  return batch;
}

TerminalLifecycle lifecycle_of(const std::variant<std::uint32_t, std::string>& exit_result) {
  if (const auto* code = std::get_if<std::uint32_t>(&exit_result)) return lifecycle::Exited{*code};
  return lifecycle::Failed{std::get<std::string>(exit_result)};
}

std::optional<std::uint32_t> exit_code_of(const std::variant<std::uint32_t, std::string>& exit_result) {
  if (const auto* code = std::get_if<std::uint32_t>(&exit_result)) return *code;
  return std::nullopt;
}

// Every update of the record below skips a marked lock silently.
void set_lifecycle(PoisonRwLock<TerminalInfo>& info, TerminalLifecycle lifecycle) {
  auto record = info.write();
  if (!record.poisoned()) record->lifecycle = std::move(lifecycle);
}

void publish_offsets(PoisonRwLock<TerminalInfo>& info, const ReplayRing& ring) {
  auto record = info.write();
  if (record.poisoned()) return;
  record->output_head = ring.head_offset();
  record->output_tail = ring.tail_offset();
}

// A marked lock counts as a difference.
bool size_differs(PoisonRwLock<TerminalInfo>& info, std::uint16_t cols, std::uint16_t rows) {
  auto record = info.read();
  return record.poisoned() || record->cols != cols || record->rows != rows;
}

void record_size(PoisonRwLock<TerminalInfo>& info, std::uint16_t cols, std::uint16_t rows) {
  auto record = info.write();
  if (record.poisoned()) return;
  record->cols = cols;
  record->rows = rows;
}

// Stores the process under the write lock; true when it changed. A marked
// lock changes nothing.
bool store_foreground_process(PoisonRwLock<TerminalInfo>& info, const std::optional<std::string>& process) {
  auto record = info.write();
  if (record.poisoned() || record->foreground_process == process) return false;
  record->foreground_process = process;
  return true;
}

// Releases the actor-done signal when the actor thread's body is left by
// any road, an exception included, so no registry wait is left hanging.
class ActorDoneRelease {
 public:
  explicit ActorDoneRelease(SignalSender done) : done_(std::move(done)) {}
  ActorDoneRelease(const ActorDoneRelease&) = delete;
  ActorDoneRelease& operator=(const ActorDoneRelease&) = delete;
  ~ActorDoneRelease() { done_.reset(); }

 private:
  SignalSender done_;
};

void print_actor_failure(std::uint64_t id, const Error& error) {
  print_error_line(cat("terminal ", id, " actor failed: ", error.to_string()));
}

// The actor's state and its handlers, one per message kind.
class TerminalActor {
 public:
  // Takes what the actor owns out of `start`. Fails with "terminal
  // dimensions must be positive", the emulator's errors, or "terminal info
  // lock poisoned".
  static Result<TerminalActor> start(ActorStart& start);

  TerminalActor(TerminalActor&&) noexcept = default;
  TerminalActor& operator=(TerminalActor&&) = delete;

  // Answers readiness, serves messages until the actor is to stop, then
  // releases the terminal's ends.
  Result<void> run();

 private:
  TerminalActor(ActorStart& start, Emulator emulator, TitleState titles);

  // The next message to serve; none when the actor is to stop. While
  // bytes for the child wait for room in the writer's queue, it hands them
  // over as room comes, also when no message does.
  std::optional<ActorMessage> next_message();
  // Only a failed output flush ends the actor; every other failure is its
  // requester's answer.
  Result<void> serve(ActorMessage message);
  // Once Eof and Exited have both been served: the final lifecycle, the
  // Exited event, kept for later subscribers. Runs after every message.
  void finalise_if_finished();
  // Refuses the writes still waiting with "terminal is stopping", then
  // releases the command queue, the emulator, the master and the writer's
  // queue, in that order, ahead of the rest.
  void release_terminal_ends();

  // Output: one batch, then its flush: ring, emulator, the emulator's
  // answers to the child, the published offsets, the Output event, then
  // the title. A failure handing the answers to the writer ends the actor;
  // a failure caught in an emulator callback is raised again from here.
  Result<void> serve_output(messages::Output output);
  Result<void> flush_output(std::string batch);

  // Lifecycle: the reader's end of output, the waiter's exit status, and
  // the errors of the reader and writer (the terminal is marked failed
  // unless it has already finished).
  void handle(messages::Eof);
  void handle(messages::Exited exited);
  void handle(messages::ReadError error);
  void handle(messages::WriteError error);

  // Subscriptions and control: subscribing, input that moves control,
  // detaching, and the controller rule of writes and resizes.
  void handle(messages::Subscribe subscribe);
  void handle(messages::Input input);
  void handle(const messages::Detach& detach);
  void handle(messages::Write write);
  void handle(const messages::Resize& resize);

  // Reads of the terminal and its name. A changed title is announced
  // before the rename's success reply; the refresh looks up the foreground
  // process in the listing's scan, stores it, announces a change and never
  // fails.
  void handle(const messages::Replay& replay);
  void handle(const messages::Snapshot& snapshot);
  void handle(const messages::ReadRows& read_rows);
  void handle(messages::Rename rename);
  void handle(const messages::Refresh& refresh);

  // Pseudo-terminal window, emulator, the emulator's answers, the recorded
  // size, then a Resized event with a checkpoint of the redrawn screen, or
  // with the reason it has none when the checkpoint would not fit the
  // event's frame (the resize itself stands).
  Result<void> apply_resize(std::uint16_t cols, std::uint16_t rows);

  // A write or input for the child, behind every byte still waiting for
  // the writer; `answer` is given once it is in the writer's queue (see
  // WriterBacklog). Once the stop signal has fired it is refused with
  // "terminal is stopping": the stop wins over a free slot.
  void send_to_child(std::string bytes, ReplySender<void> answer);
  // Takes every answer the emulator made for the child, as one buffer,
  // behind the bytes still waiting, and hands over as many as the writer's
  // queue has room for without waiting. Fails with "terminal is stopping"
  // or writer_stopped_error(); nothing is handed over then.
  Result<void> flush_pty_replies();

  void broadcast(const TerminalEvent& event) { subscribers_.broadcast(stop_signal_, event); }

  // Members are declared so that destruction releases them in the order
  // the rest of the terminal relies on, also when a failure unwinds the
  // actor: first the command queue (later sends fail), then the emulator,
  // then the master, then the writer's queue (the writer ends), then
  // everything else, subscribers included (their streams end).
  SharedTerminalInfo info_;
  SignalReceiver stop_signal_;
  Sender<ReadySignal> init_reply_;
  TitleState titles_;
  ReplayRing ring_;
  SubscriberSet subscribers_;
  std::optional<std::variant<std::uint32_t, std::string>> exit_result_;  // an Exited not yet applied
  std::optional<TerminalEvent> final_event_;     // set once the terminal has finished; given to late subscribers
  std::optional<ActorMessage> pending_message_;  // the message that ended a batch, served next
  WriterBacklog backlog_;                        // bytes for the child the writer's queue had no room for
  bool eof_seen_ = false;
  Sender<std::string> writer_queue_;
  std::optional<MasterPty> master_;
  std::optional<Emulator> emulator_;
  Receiver<ActorMessage> commands_;
};

}  // namespace

// Start and loop.

Result<TerminalActor> TerminalActor::start(ActorStart& start) {
  if (start.cols == 0 || start.rows == 0) return fail("terminal dimensions must be positive");
  ASSIGN_OR_RETURN(Emulator emulator, Emulator::create(start.cols, start.rows, start.terminal_output_budget));
  ASSIGN_OR_RETURN(TitleState titles, start_title_state(*start.info));
  return TerminalActor(start, std::move(emulator), std::move(titles));
}

TerminalActor::TerminalActor(ActorStart& start, Emulator emulator, TitleState titles)
    : info_(std::move(start.info)),
      stop_signal_(std::move(start.stop_signal)),
      init_reply_(std::move(start.init_reply)),
      titles_(std::move(titles)),
      ring_(start.terminal_output_budget),
      writer_queue_(std::move(start.writer_queue)),
      master_(std::move(start.master)),
      emulator_(std::move(emulator)),
      commands_(std::move(start.commands)) {}

Result<void> TerminalActor::run() {
  (void)init_reply_.try_send(ReadySignal{});
  Result<void> ended;
  while (auto message = next_message()) {
    ended = serve(std::move(*message));
    if (!ended) break;
    finalise_if_finished();
  }
  release_terminal_ends();
  if (fired(stop_signal_)) return {};
  return ended;
}

std::optional<ActorMessage> TerminalActor::next_message() {
  if (fired(stop_signal_)) return std::nullopt;
  if (pending_message_) return std::exchange(pending_message_, std::nullopt);
  for (;;) {
    // A writer that has gone takes the waiting bytes with it (their writes
    // are refused); the next answer to flush reports it.
    expected<void, SendError> sent = backlog_.send_ready(writer_queue_);
    if (sent || sent.error() == SendError::Disconnected) break;
    expected<ActorMessage, RecvError> message = commands_.try_recv();
    if (message) return std::move(*message);
    if (message.error() == RecvError::Disconnected) return std::nullopt;
    wait_for_message_or_room(stop_signal_, commands_, writer_queue_);
    if (fired(stop_signal_)) return std::nullopt;
  }
  expected<ActorMessage, Cut> message = recv_unless(commands_, {stop_signal_});
  if (!message) return std::nullopt;
  return std::move(*message);
}

Result<void> TerminalActor::serve(ActorMessage message) {
  return std::visit(
      [this](auto&& served) -> Result<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(served)>, messages::Output>) {
          return serve_output(std::move(served));
        } else {
          handle(std::move(served));
          return {};
        }
      },
      std::move(message));
}

void TerminalActor::finalise_if_finished() {
  if (!eof_seen_ || !exit_result_ || final_event_) return;
  set_lifecycle(*info_, lifecycle_of(*exit_result_));
  TerminalEvent exited = events::Exited{ring_.tail_offset(), exit_code_of(*exit_result_)};
  broadcast(exited);
  final_event_ = std::move(exited);
  exit_result_.reset();
}

void TerminalActor::release_terminal_ends() {
  backlog_.refuse_all(Error("terminal is stopping"));
  commands_.reset();
  emulator_.reset();
  master_.reset();
  writer_queue_.reset();
}

// Output.

Result<void> TerminalActor::serve_output(messages::Output output) {
  OutputBatch batch = collect_output_batch(commands_, std::move(output.data));
  pending_message_ = std::move(batch.next);
  return flush_output(std::move(batch.bytes));
}

Result<void> TerminalActor::flush_output(std::string batch) {
  const std::uint64_t start_offset = ring_.tail_offset();
  ring_.append(batch);
  emulator_->feed(batch);
  RETURN_IF_ERROR(flush_pty_replies());
  publish_offsets(*info_, ring_);
  broadcast(events::Output{start_offset, ring_.tail_offset(), std::move(batch)});
  if (auto title = run_title_step(*emulator_, titles_, *info_)) broadcast(events::TitleChanged{std::move(*title)});
  return {};
}

// Lifecycle.

void TerminalActor::handle(messages::Eof) { eof_seen_ = true; }

void TerminalActor::handle(messages::Exited exited) { exit_result_ = std::move(exited.result); }

void TerminalActor::handle(messages::ReadError error) {
  if (!final_event_) set_lifecycle(*info_, lifecycle::Failed{std::move(error.message)});
}

void TerminalActor::handle(messages::WriteError error) {
  if (!final_event_) set_lifecycle(*info_, lifecycle::Failed{std::move(error.message)});
}

// Subscriptions and control.

void TerminalActor::handle(messages::Subscribe subscribe) {
  reply(subscribe.reply, subscribers_.subscribe(stop_signal_, subscribe.attachment_id, subscribe.role,
                                                subscribe.takeover, ring_, subscribe.offset, final_event_));
}

void TerminalActor::handle(messages::Input input) {
  auto controlled = subscribers_.take_control_by_input(stop_signal_, input.attachment_id);
  if (!controlled) {
    reply(input.reply, std::move(controlled));
    return;
  }
  if (size_differs(*info_, input.cols, input.rows)) {
    auto resized = apply_resize(input.cols, input.rows);
    if (!resized) {
      reply(input.reply, std::move(resized));
      return;
    }
  }
  if (!input.data) {
    reply_ok(input.reply);
    return;
  }
  send_to_child(std::move(*input.data), std::move(input.reply));
}

void TerminalActor::handle(const messages::Detach& detach) { subscribers_.detach(stop_signal_, detach.attachment_id); }

void TerminalActor::handle(messages::Write write) {
  auto allowed = subscribers_.check_controller_rule(write.attachment_id);
  if (!allowed) {
    reply(write.reply, std::move(allowed));
    return;
  }
  send_to_child(std::move(write.data), std::move(write.reply));
}

void TerminalActor::handle(const messages::Resize& resize) {
  auto allowed = subscribers_.check_controller_rule(resize.attachment_id);
  if (!allowed) {
    reply(resize.reply, std::move(allowed));
    return;
  }
  reply(resize.reply, apply_resize(resize.cols, resize.rows));
}

Result<void> TerminalActor::apply_resize(std::uint16_t cols, std::uint16_t rows) {
  // Refused before the window changes: a zero-sized pseudo-terminal would
  // disagree with the emulator and the recorded size.
  if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
  RETURN_IF_ERROR(master_->resize(PtySize{.rows = rows, .cols = cols, .pixel_width = 0, .pixel_height = 0}));
  auto emulator = emulator_->resize(cols, rows);
  RETURN_IF_ERROR(flush_pty_replies());
  if (!emulator) return emulator;
  record_size(*info_, cols, rows);
  ASSIGN_OR_RETURN(std::optional<std::string> checkpoint,
                   format_screen(*emulator_, ScreenEmit::Vt, max_resized_checkpoint));
  broadcast(events::Resized{cols, rows, subscribers_.generation(), event_checkpoint(std::move(checkpoint))});
  return {};
}

// Reads and the name.

void TerminalActor::handle(const messages::Replay& replay) {
  reply(replay.reply, replay_from_offset(ring_, replay.offset));
}

void TerminalActor::handle(const messages::Snapshot& snapshot) {
  reply(snapshot.reply, take_screen_snapshot(*emulator_, *info_));
}

void TerminalActor::handle(const messages::ReadRows& read_rows) {
  reply(read_rows.reply, read_screen_rows(*emulator_, *info_, read_rows.rows));
}

void TerminalActor::handle(messages::Rename rename) {
  auto changed = rename_terminal_title(*info_, std::move(rename.title), titles_);
  if (!changed) {
    reply(rename.reply, fail(std::move(changed).error()));
    return;
  }
  if (*changed) broadcast(events::TitleChanged{std::move(**changed)});
  reply_ok(rename.reply);
}

void TerminalActor::handle(const messages::Refresh& refresh) {
  // A listing that has stopped waiting has listed what was stored; a
  // refresh this late would only announce a stale scan.
  if (refresh.reply.is_disconnected()) return;
  const std::optional<pid_t> group = master_->foreground_process_group();
  std::shared_ptr<const ProcessTable> processes = refresh.processes ? refresh.processes : scan_process_table();
  std::optional<std::string> process = lookup_foreground_process(group, master_->slave_path(), *processes);
  if (store_foreground_process(*info_, process)) broadcast(events::ForegroundProcessChanged{process});
  reply_ok(refresh.reply);
}

// The writer's queue.

void TerminalActor::send_to_child(std::string bytes, ReplySender<void> answer) {
  if (fired(stop_signal_)) {
    reply(answer, fail("terminal is stopping"));
    return;
  }
  backlog_.add_write(writer_queue_, std::move(bytes), std::move(answer));
}

Result<void> TerminalActor::flush_pty_replies() {
  std::deque<std::string>& answers = emulator_->effects().pty_replies;
  if (answers.empty()) return {};
  if (fired(stop_signal_)) return fail("terminal is stopping");
  backlog_.add_answers(answers);
  answers.clear();
  expected<void, SendError> sent = backlog_.send_ready(writer_queue_);
  if (!sent && sent.error() == SendError::Disconnected) return fail(writer_stopped_error());
  return {};
}

// The thread.

Result<void> run_terminal_actor(ActorStart start) {
  ASSIGN_OR_RETURN(TerminalActor actor, TerminalActor::start(start));
  return actor.run();
}

void run_actor_thread(ActorStart start, std::uint64_t id, SignalSender actor_done) {
  ActorDoneRelease release(std::move(actor_done));
  Result<void> result = run_terminal_actor(std::move(start));
  if (!result) print_actor_failure(id, result.error());
}

}  // namespace brindlex
