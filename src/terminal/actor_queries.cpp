/*
 * Each handler works on the actor's ring, emulator or shared record and answers through the
 * request's own reply channel. Replay, snapshot and row read pass their result straight to the
 * reply. Rename and refresh update the shared record first, then broadcast, then reply, so the
 * event has gone out by the time the requester hears of success.
 */
#include "terminal/actor_queries.h"

#include <utility>

#include "pty/foreground.h"
#include "screen/screen_queries.h"

namespace brindlex {

namespace {

// Stores the process under the write lock; true when it changed. A marked
// lock changes nothing.
bool store_foreground_process(ActorState& state, const std::optional<std::string>& process) {
  // One write lock covers both the comparison and the assignment; it is released on return, before
  // the caller broadcasts.
  auto info = state.info->write();
  if (info.poisoned() || info->foreground_process == process) return false;
  info->foreground_process = process;
  return true;
}

}  // namespace

void handle_replay(ActorState& state, const messages::Replay& replay) {
  reply(replay.reply, replay_from_offset(state.ring, replay.offset));
}

void handle_snapshot(ActorState& state, const messages::Snapshot& snapshot) {
  reply(snapshot.reply, take_screen_snapshot(*state.emulator, *state.info));
}

void handle_read_rows(ActorState& state, const messages::ReadRows& read_rows) {
  reply(read_rows.reply, read_screen_rows(*state.emulator, *state.info, read_rows.rows));
}

void handle_rename(ActorState& state, messages::Rename rename) {
  auto changed = rename_terminal_title(*state.info, std::move(rename.title), state.titles);
  if (!changed) {
    reply(rename.reply, fail(std::move(changed).error()));
    return;
  }
  // A success holding an empty optional broadcasts nothing but still gets the success reply below.
  if (*changed) state.broadcast(events::TitleChanged{std::move(**changed)});
  reply_ok(rename.reply);
}

void handle_refresh(ActorState& state, const messages::Refresh& refresh) {
  const MasterPty& master = *state.master;
  // Having no process is a value too: going from a name to nullopt is stored and announced as a
  // change.
  std::optional<std::string> process =
      lookup_foreground_process(master.foreground_process_group(), master.slave_path());
  if (store_foreground_process(state, process)) state.broadcast(events::ForegroundProcessChanged{process});
  reply_ok(refresh.reply);
}

}  // namespace brindlex
