// Title tracking of one terminal: the effective title is the rename title
// when one is set, else the title the child last set through the emulator,
// else the creation title.
//
// TitleState belongs to the terminal's actor; update_terminal_title is the
// only writer of TerminalInfo.title and user_title and holds the record's
// write lock only for the compare and store.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/poison_lock.h"
#include "ghostty/emulator.h"
#include "protocol/terminal_info.h"

namespace brindlex {

// How one update treats TerminalInfo.user_title: left as it is, or set.
class UserTitleChange {
 public:
  static UserTitleChange keep() { return UserTitleChange(false, std::nullopt); }
  // A rename: an absent or empty title clears the user title, so it is
  // never the empty text.
  static UserTitleChange rename(std::optional<std::string> title);

  bool sets() const { return sets_; }
  const std::optional<std::string>& title() const { return title_; }

 private:
  UserTitleChange(bool sets, std::optional<std::string> title) : sets_(sets), title_(std::move(title)) {}
  bool sets_;
  std::optional<std::string> title_;
};

// The actor's own title values beside the shared record.
struct TitleState {
  std::string initial_title;                  // the creation title, never changed
  std::optional<std::string> emulator_title;  // last one read from the child; never empty
};

// Copies the creation title; fails with "terminal info lock poisoned".
Result<TitleState> start_title_state(PoisonRwLock<TerminalInfo>& info);

// Applies `change` and stores the effective title. Returns it when it
// differs from the stored one, nothing when not; fails with "terminal info
// lock poisoned" and then changes nothing.
Result<std::optional<std::string>> update_terminal_title(PoisonRwLock<TerminalInfo>& info,
                                                         const UserTitleChange& change,
                                                         const std::optional<std::string>& emulator_title,
                                                         const std::string& initial_title);

// The step after an output flush: when the child changed its title, reads it
// and returns the new effective title to announce. Every failure just ends
// the step; the change is then not retried.
std::optional<std::string> run_title_step(Emulator& emulator, TitleState& titles, PoisonRwLock<TerminalInfo>& info);

// A rename: the new effective title to announce, if it changed. The
// emulator's title is the one last read; the library is not asked again.
Result<std::optional<std::string>> rename_terminal_title(PoisonRwLock<TerminalInfo>& info,
                                                         std::optional<std::string> title, const TitleState& titles);

}  // namespace brindlex
