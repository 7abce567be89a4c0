/*
 * Recomputes a terminal's effective title from its three sources and reports a value only when it
 * changed. Renames and titles set by the child both end in update_terminal_title, which compares
 * and stores under one write lock. start_title_state has to run before either, while the record
 * still holds the creation title.
 */
#include "terminal/terminal_title.h"

namespace brindlex {
namespace {

// The result refers into one of the arguments, so it is valid only while the caller holds the
// record's lock.
const std::string& effective_title(const TerminalInfo& info, const std::optional<std::string>& emulator_title,
                                   const std::string& initial_title) {
  if (info.user_title) return *info.user_title;
  if (emulator_title) return *emulator_title;
  return initial_title;
}

}  // namespace

UserTitleChange UserTitleChange::rename(std::optional<std::string> title) {
  // effective_title tests presence alone, so an empty text kept here would hide the other two
  // titles.
  if (title && title->empty()) title.reset();
  return UserTitleChange(true, std::move(title));
}

Result<TitleState> start_title_state(PoisonRwLock<TerminalInfo>& info) {
  auto record = info.read();
  if (record.poisoned()) return fail("terminal info lock poisoned");
  return TitleState{record->title, std::nullopt};
}

Result<std::optional<std::string>> update_terminal_title(PoisonRwLock<TerminalInfo>& info,
                                                         const UserTitleChange& change,
                                                         const std::optional<std::string>& emulator_title,
                                                         const std::string& initial_title) {
  auto record = info.write();
  if (record.poisoned()) return fail("terminal info lock poisoned");
  // Stored even when the effective title stays the same: renaming "vim" to "vim" announces
  // nothing, yet later child titles no longer show.
  if (change.sets()) record->user_title = change.title();
  const std::string& title = effective_title(*record, emulator_title, initial_title);
  if (title == record->title) return std::optional<std::string>();
  record->title = title;
  return std::optional<std::string>(title);
}

std::optional<std::string> run_title_step(Emulator& emulator, TitleState& titles, PoisonRwLock<TerminalInfo>& info) {
  if (!emulator.effects().title_changed) return std::nullopt;
  emulator.effects().title_changed = false;
  Result<std::optional<std::string>> read = emulator.title();
  if (!read) return std::nullopt;
  // Kept even while a user title hides it, so clearing the rename falls back to the child's latest
  // title.
  titles.emulator_title = std::move(*read);
  Result<std::optional<std::string>> changed =
      update_terminal_title(info, UserTitleChange::keep(), titles.emulator_title, titles.initial_title);
  if (!changed) return std::nullopt;
  return std::move(*changed);
}

Result<std::optional<std::string>> rename_terminal_title(PoisonRwLock<TerminalInfo>& info,
                                                         std::optional<std::string> title, const TitleState& titles) {
  return update_terminal_title(info, UserTitleChange::rename(std::move(title)), titles.emulator_title,
                               titles.initial_title);
}

}  // namespace brindlex
