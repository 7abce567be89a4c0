#include "registry/terminal_registry.h"

#include <algorithm>
#include <utility>

#include "base/random.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "terminal/spawn_terminal.h"
#include "terminal/stop_terminal.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

namespace {

// An `unexpected` rather than a Result, so that functions with different result types can all
// return it.
unexpected<Error> registry_lock_poisoned() { return fail("terminal registry lock poisoned"); }

Result<void> check_dimensions(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return fail("terminal dimensions must be positive");
  if (cols > max_terminal_cols) return fail(cat("terminal dimensions exceed ", max_terminal_cols, " columns"));
  if (rows > max_terminal_rows) return fail(cat("terminal dimensions exceed ", max_terminal_rows, " rows"));
  if (std::uint32_t{cols} * rows > max_terminal_cells) {
    return fail(cat("terminal dimensions exceed ", max_terminal_cells, " cells"));
  }
  return {};
}

Result<void> check_input_size(const std::string& data) {
  // Counts bytes, not characters; exactly max_input_bytes is still accepted.
  if (data.size() > max_input_bytes) return fail(cat("input exceeds ", max_input_bytes, " byte limit"));
  return {};
}

// Masks a random number to 53 bits and draws again on zero, so an id lies between 1 and
// 9007199254740991. Whether it is free is for reserve_terminal_id to check.
std::uint64_t draw_terminal_id() {
  std::uint64_t id = 0;
  while (id == 0) id = random_u64() & terminal_id_mask;
  return id;
}

// One terminal's refresh in a listing.
struct ListedTerminal {
  // No means not queued so far, be it untried, refused by a full queue or out of time; ActorGone
  // means that the actor's end of the queue is closed.
  enum class Queued { Yes, No, ActorGone };

  ListedTerminal(std::shared_ptr<TerminalHandle> listed, std::shared_ptr<const ProcessTable> processes)
      : handle(std::move(listed)) {
    auto [reply, answer_end] = make_channel<Result<void>>(1);
    answer = std::move(answer_end);
    message = messages::Refresh{std::move(reply), std::move(processes)};
  }

  // Without waiting: a full queue leaves the message for queue_until.
  void try_queue() { note(handle->commands.try_send(std::move(message))); }
  // Only for a terminal that try_queue left at No: once a send has succeeded, the message has been
  // moved away.
  void queue_until(Clock::time_point deadline) { note(handle->commands.send_until(std::move(message), deadline)); }
  // Other send errors leave `queued` as it was. A terminal still at No after queue_until is
  // therefore listed from its stored record, without a wait for an answer.
  void note(const expected<void, SendError>& sent) {
    if (sent) {
      queued = Queued::Yes;
    } else if (sent.error() == SendError::Disconnected) {
      queued = Queued::ActorGone;
    }
  }

  // The refreshed record, or the one last stored when no answer came by
  // `deadline`; the actor's end is the listing's failure.
  Result<TerminalInfo> info_by(Clock::time_point deadline) const {
    if (queued == Queued::ActorGone) return fail("terminal actor stopped");
    if (queued == Queued::Yes) {
      // Two layers: an empty optional means no answer by the deadline and falls through to the
      // stored record, while an answer that holds an error fails the listing.
      std::optional<Result<void>> refreshed = await_actor_reply_until(answer, *handle, deadline);
      if (refreshed && !*refreshed) return fail(std::move(*refreshed).error());
    }
    return read_terminal_info(*handle);
  }

  std::shared_ptr<TerminalHandle> handle;
  Receiver<Result<void>> answer;
  ActorMessage message;
  Queued queued = Queued::No;
};

// Finds the terminal and asks its actor the message `make` builds.
template <class T, class Make>
Result<T> ask_terminal(TerminalRegistry& registry, std::uint64_t id, Make make) {
  // This copy of the handle keeps the object alive during the exchange, even if another thread
  // takes the terminal out of the map meanwhile.
  ASSIGN_OR_RETURN(std::shared_ptr<TerminalHandle> handle, registry.find_terminal(id));
  return ask_actor<T>(*handle, std::move(make));
}

}  // namespace

// Keeps a drawn id reserved until the create inserts it or gives up.
class TerminalRegistry::IdReservation {
 public:
  IdReservation(PoisonMutex<Terminals>& terminals, std::uint64_t id) : terminals_(terminals), id_(id) {}
  IdReservation(const IdReservation&) = delete;
  IdReservation& operator=(const IdReservation&) = delete;
  // Takes the mutex itself, so the thread must not hold it already. create_terminal sees to that
  // by declaring its reservation before its guard: locals are destroyed in reverse order, so the
  // guard lets go first. A poisoned lock does not keep the id from being erased.
  ~IdReservation() {
    if (!held_) return;
    auto terminals = terminals_.lock();
    terminals->reserved.erase(id_);
  }
  // The id went into the map under the same lock that cleared it here.
  void settle(Terminals& terminals) {
    // The caller holds the lock and passes what it guards; clearing `held_` then keeps the
    // destructor from locking again.
    terminals.reserved.erase(id_);
    held_ = false;
  }

 private:
  PoisonMutex<Terminals>& terminals_;
  std::uint64_t id_;
  bool held_ = true;
};

TerminalInfo read_terminal_info(const TerminalHandle& handle) {
  // The result is copied before this guard is destroyed, so the copy is made wholly under the read
  // lock.
  auto info = handle.info->read();
  return *info;
}

void stop_terminal_scoped(std::shared_ptr<TerminalHandle> handle) {
  (void)stop_and_join_terminal(*handle);
  handle.reset();
}

TerminalRegistry::TerminalRegistry(std::uint64_t terminal_output_budget)
    : terminal_output_budget_(terminal_output_budget) {}

TerminalRegistry::~TerminalRegistry() { shutdown_all_terminals(); }

Result<std::uint64_t> TerminalRegistry::reserve_terminal_id() {
  for (;;) {
    const std::uint64_t id = draw_terminal_id();
    auto terminals = terminals_.lock();
    if (terminals.poisoned()) return registry_lock_poisoned();
    // Both sets count: an id in `reserved` belongs to a create that has not reached the map yet.
    // The guard ends with each round, so the next draw is made without the lock.
    if (terminals->live.contains(id) || terminals->reserved.contains(id)) continue;
    // Inserted under the same lock as the check, so two creates that draw the same id cannot both
    // get it.
    terminals->reserved.insert(id);
    return id;
  }
}

Result<TerminalInfo> TerminalRegistry::create_terminal(const TerminalCreate& request) {
  RETURN_IF_ERROR(check_dimensions(request.cols, request.rows));
  if (is_blank_text(request.program)) return fail("terminal program cannot be empty");
  ASSIGN_OR_RETURN(std::uint64_t id, reserve_terminal_id());
  // From here on every early return gives the id back through the destructor.
  IdReservation reservation(terminals_, id);
  // Fixes the place in listings before the spawn: of two creates that drew 3 and 4, the first is
  // listed first even if its spawn ends later. A create that fails leaves a gap, which the sort
  // does not mind.
  const std::uint64_t sequence = next_sequence_.fetch_add(1);

  ASSIGN_OR_RETURN(std::shared_ptr<TerminalHandle> handle,
                   spawn_terminal(id, sequence, request, terminal_output_budget_, children_.get()));
  // Read now because the handle is moved into the map below.
  TerminalInfo info = read_terminal_info(*handle);

  auto terminals = terminals_.lock();
  if (terminals.poisoned()) return registry_lock_poisoned();
  // The insert and the settle share one lock, so no other thread finds the id in neither set and
  // draws it again.
  terminals->live.emplace(id, std::move(handle));
  reservation.settle(*terminals);
  return info;
}

Result<std::shared_ptr<TerminalHandle>> TerminalRegistry::find_terminal(std::uint64_t id) {
  auto terminals = terminals_.lock();
  if (terminals.poisoned()) return registry_lock_poisoned();
  auto found = terminals->live.find(id);
  if (found == terminals->live.end()) return fail(cat("terminal ", id, " not found"));
  return found->second;
}

Result<std::vector<TerminalInfo>> TerminalRegistry::list_terminals() {
  std::vector<std::shared_ptr<TerminalHandle>> handles;
  {
    auto terminals = terminals_.lock();
    if (terminals.poisoned()) return registry_lock_poisoned();
    for (const auto& entry : terminals->live) handles.push_back(entry.second);
  }
  // The map has no order of its own; `sequence` gives the order of creation.
  std::sort(handles.begin(), handles.end(),
            [](const auto& left, const auto& right) { return left->sequence < right->sequence; });
  // With no terminals the process scan is skipped.
  if (handles.empty()) return std::vector<TerminalInfo>();
  // One scan of the processes serves every terminal's refresh.
  std::shared_ptr<const ProcessTable> processes = scan_process_table();
  std::vector<ListedTerminal> listed;
  listed.reserve(handles.size());
  for (std::shared_ptr<TerminalHandle>& handle : handles) listed.emplace_back(std::move(handle), processes);

  // Every refresh is queued before any answer is awaited, those with room
  // first, so that a full queue takes no other terminal's time.
  const Clock::time_point deadline = Clock::now() + list_refresh_wait;
  for (ListedTerminal& terminal : listed) terminal.try_queue();
  for (ListedTerminal& terminal : listed) {
    // Terminals queued or found gone in the first pass are left alone. With the queue of A full
    // and those of B and C open, B and C are already at work while this waits on A.
    if (terminal.queued == ListedTerminal::Queued::No) terminal.queue_until(deadline);
  }
  std::vector<TerminalInfo> infos;
  infos.reserve(listed.size());
  for (const ListedTerminal& terminal : listed) {
    // The first terminal that fails ends the whole listing; the records gathered so far are
    // dropped.
    ASSIGN_OR_RETURN(TerminalInfo info, terminal.info_by(deadline));
    infos.push_back(std::move(info));
  }
  return infos;
}

Result<void> TerminalRegistry::write_terminal(std::uint64_t id, std::optional<std::string> attachment_id,
                                              std::string data) {
  RETURN_IF_ERROR(check_input_size(data));
  // The lambda moves the arguments out of this call's parameters, so it can build its message only
  // once. The other requests that carry strings work the same way.
  return ask_terminal<void>(*this, id, [&](ReplySender<void> reply) {
    return messages::Write{std::move(reply), std::move(data), std::move(attachment_id)};
  });
}

Result<void> TerminalRegistry::resize_terminal(std::uint64_t id, std::optional<std::string> attachment_id,
                                               std::uint16_t cols, std::uint16_t rows) {
  RETURN_IF_ERROR(check_dimensions(cols, rows));
  return ask_terminal<void>(*this, id, [&](ReplySender<void> reply) {
    return messages::Resize{std::move(reply), std::move(attachment_id), cols, rows};
  });
}

Result<void> TerminalRegistry::control_terminal(std::uint64_t id, std::string attachment_id, std::uint16_t cols,
                                                std::uint16_t rows) {
  RETURN_IF_ERROR(check_dimensions(cols, rows));
  return ask_terminal<void>(*this, id, [&](ReplySender<void> reply) {
    // The same message as input_terminal's, with no data: nullopt marks a request that brings only
    // a size, as distinct from input that is an empty string.
    return messages::Input{std::move(reply), std::move(attachment_id), std::nullopt, cols, rows};
  });
}

Result<void> TerminalRegistry::input_terminal(std::uint64_t id, std::string attachment_id, std::uint16_t cols,
                                              std::uint16_t rows, std::string data) {
  RETURN_IF_ERROR(check_dimensions(cols, rows));
  RETURN_IF_ERROR(check_input_size(data));
  return ask_terminal<void>(*this, id, [&](ReplySender<void> reply) {
    return messages::Input{std::move(reply), std::move(attachment_id), std::move(data), cols, rows};
  });
}

Result<ScreenSnapshot> TerminalRegistry::snapshot_terminal(std::uint64_t id) {
  return ask_terminal<ScreenSnapshot>(
      *this, id, [](ReplySender<ScreenSnapshot> reply) { return messages::Snapshot{std::move(reply)}; });
}

Result<ScreenRows> TerminalRegistry::read_terminal_rows(std::uint64_t id, std::optional<std::uint16_t> rows) {
  return ask_terminal<ScreenRows>(*this, id, [&](ReplySender<ScreenRows> reply) {
    return messages::ReadRows{std::move(reply), rows};
  });
}

Result<void> TerminalRegistry::rename_terminal(std::uint64_t id, std::optional<std::string> title) {
  return ask_terminal<void>(*this, id, [&](ReplySender<void> reply) {
    return messages::Rename{std::move(reply), std::move(title)};
  });
}

Result<ReplayChunk> TerminalRegistry::replay_terminal(std::uint64_t id, std::uint64_t offset) {
  return ask_terminal<ReplayChunk>(*this, id, [&](ReplySender<ReplayChunk> reply) {
    return messages::Replay{std::move(reply), offset};
  });
}

Result<Attachment> TerminalRegistry::subscribe_terminal(std::uint64_t id, std::uint64_t offset,
                                                        std::string attachment_id, Role role, bool takeover) {
  // Looked up here instead of through ask_terminal because the handle is needed again after the
  // answer, for the record and for the attachment's detach sender.
  ASSIGN_OR_RETURN(std::shared_ptr<TerminalHandle> handle, find_terminal(id));
  ASSIGN_OR_RETURN(AttachmentGrant granted,
                   ask_actor<AttachmentGrant>(*handle, [&](ReplySender<AttachmentGrant> reply) {
                     // `attachment_id` is copied into the message, not moved, since the Attachment
                     // built below needs it too.
                     return messages::Subscribe{std::move(reply), attachment_id, offset, role, takeover};
                   }));
  // Read after the answer, so the copy shows this subscription's effect.
  TerminalInfo info = read_terminal_info(*handle);
  return Attachment(std::move(granted), detach_sender(handle->commands), std::move(attachment_id), role,
                    std::move(info));
}

Result<void> TerminalRegistry::terminate_terminal(std::uint64_t id) {
  std::shared_ptr<TerminalHandle> handle;
  {
    auto terminals = terminals_.lock();
    if (terminals.poisoned()) return registry_lock_poisoned();
    auto found = terminals->live.find(id);
    if (found == terminals->live.end()) return fail(cat("terminal ", id, " not found"));
    handle = std::move(found->second);
    // Removed before the stop, so later lookups and a second terminate report "not found" at once,
    // and only one caller gets to stop the terminal through here. The entry stays gone even when
    // the stop fails.
    terminals->live.erase(found);
  }
  return stop_and_join_terminal(*handle);
}

void TerminalRegistry::shutdown_all_terminals() {
  std::vector<std::shared_ptr<TerminalHandle>> handles;
  {
    auto terminals = terminals_.lock();
    if (terminals.poisoned()) return;
    for (auto& entry : terminals->live) handles.push_back(std::move(entry.second));
    // `reserved` is left alone: its ids belong to creates still under way, which clear them on
    // their own. With `live` empty, a later call, such as the destructor's after an explicit
    // shutdown, has nothing to stop unless a create has added a terminal since.
    terminals->live.clear();
  }
  std::vector<NamedThread> stoppers;
  stoppers.reserve(handles.size());
  for (std::shared_ptr<TerminalHandle>& handle : handles) {
    Result<NamedThread> stopper =
        NamedThread::start("", [handle]() mutable { stop_terminal_scoped(std::move(handle)); });
    if (stopper) {
      stoppers.push_back(std::move(*stopper));
      // Leaves the reference to the stop thread, so this loop does not keep the handle alive after
      // the stop.
      handle.reset();
    } else {
      // No thread to spare: this terminal is stopped here, the others still
      // in parallel.
      stop_terminal_scoped(std::move(handle));
    }
  }
  // Waits for every stop thread, so the terminals taken from the map have been through their stop
  // when this returns.
  for (NamedThread& stopper : stoppers) (void)stopper.join();
}

}  // namespace brindlex
