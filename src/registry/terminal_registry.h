// TerminalRegistry: the daemon's map of its terminals and the only way the
// service reaches one.
//
// Shared by the main loop and every connection thread; every operation may
// be called from any thread at once. The map's mutex is held only for one
// lookup, check, insert or removal, never while talking to an actor,
// spawning or stopping. Operations on an existing terminal check their
// arguments first, then find the terminal and ask its actor, which serves
// them one at a time; none has a time limit. A listing is the exception:
// it concerns every terminal, so one whose actor is held (a controller
// that does not read its events) must not hold it.
// Releasing the registry stops every terminal it still holds.
//
// Besides the map, the registry keeps a roster of its terminals' children,
// each enlisted as soon as it has started, for an end that cannot wait for
// the stops: the roster is shared so that it outlives the registry, and
// killing through it takes no lock of the registry or of a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/poison_lock.h"
#include "protocol/query_answers.h"
#include "protocol/terminal_info.h"
#include "pty/child.h"
#include "subscription/attachment.h"
#include "terminal/spawn_terminal.h"
#include "terminal/terminal_handle.h"

namespace brindlex {

inline constexpr unsigned terminal_id_bits = 53;
inline constexpr std::uint64_t terminal_id_mask = (std::uint64_t{1} << terminal_id_bits) - 1;
inline constexpr std::size_t max_input_bytes = 1048576;
// Most cells a terminal may have. Sizes come from clients, and a screen of
// 65535 x 65535 cells would take tens of gigabytes.
inline constexpr std::uint32_t max_terminal_cells = 2097152;
// Most columns and rows, each on its own: the emulator widens every row it
// holds to a new width, so 65535 rows of one column resized to 32 rows of
// 65535 columns would need tens of gigabytes, more than the emulator
// survives, although each size alone passes the cell limit. These leave
// room for any real window; what a widening keeps of the scrollback the
// emulator bounds itself (max_widened_cells).
inline constexpr std::uint16_t max_terminal_cols = 2048;
inline constexpr std::uint16_t max_terminal_rows = 1024;
inline constexpr std::uint64_t default_terminal_output_budget = 2097152;
// How long a listing waits for the terminals' refreshes, all of them
// against one deadline, so that any number of held terminals cost one wait.
inline constexpr std::chrono::milliseconds list_refresh_wait{500};

// A copy of the terminal's record, taken under its read lock; a poisoned
// mark is ignored.
TerminalInfo read_terminal_info(const TerminalHandle& handle);

// Body of each stop thread at shutdown: stops the terminal, ignoring the
// result, and lets the reference go.
void stop_terminal_scoped(std::shared_ptr<TerminalHandle> handle);

class TerminalRegistry {
 public:
  explicit TerminalRegistry(std::uint64_t terminal_output_budget = default_terminal_output_budget);
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;
  ~TerminalRegistry();

  Result<TerminalInfo> create_terminal(const TerminalCreate& request);
  // Every terminal in creation order, each refreshed by its actor first:
  // one scan of the processes serves every actor, every actor is asked at
  // once, and a terminal that has not answered by list_refresh_wait is
  // listed with what it last stored. An actor that has ended fails the
  // listing.
  Result<std::vector<TerminalInfo>> list_terminals();

  Result<void> write_terminal(std::uint64_t id, std::optional<std::string> attachment_id, std::string data);
  Result<void> resize_terminal(std::uint64_t id, std::optional<std::string> attachment_id, std::uint16_t cols,
                               std::uint16_t rows);
  Result<void> control_terminal(std::uint64_t id, std::string attachment_id, std::uint16_t cols, std::uint16_t rows);
  Result<void> input_terminal(std::uint64_t id, std::string attachment_id, std::uint16_t cols, std::uint16_t rows,
                              std::string data);
  Result<ScreenSnapshot> snapshot_terminal(std::uint64_t id);
  Result<ScreenRows> read_terminal_rows(std::uint64_t id, std::optional<std::uint16_t> rows);
  Result<void> rename_terminal(std::uint64_t id, std::optional<std::string> title);
  Result<ReplayChunk> replay_terminal(std::uint64_t id, std::uint64_t offset);
  Result<Attachment> subscribe_terminal(std::uint64_t id, std::uint64_t offset, std::string attachment_id, Role role,
                                        bool takeover);

  // Takes the terminal out of the map and stops it.
  Result<void> terminate_terminal(std::uint64_t id);
  // Stops every terminal, in parallel, and empties the map; nothing when
  // the map's lock is poisoned.
  void shutdown_all_terminals();

  Result<std::shared_ptr<TerminalHandle>> find_terminal(std::uint64_t id);

  // The child of every terminal this registry has started and not yet let
  // go: those in the map, those being stopped, and those of creates still
  // under way, also of creates that end after a shutdown has begun.
  std::shared_ptr<ChildRoster> children() const { return children_; }

 private:
  struct Terminals {
    std::unordered_map<std::uint64_t, std::shared_ptr<TerminalHandle>> live;
    // Ids drawn by creates still under way, so that no two get the same.
    std::unordered_set<std::uint64_t> reserved;
  };
  class IdReservation;

  Result<std::uint64_t> reserve_terminal_id();

  PoisonMutex<Terminals> terminals_;
  std::atomic<std::uint64_t> next_sequence_{0};
  const std::uint64_t terminal_output_budget_;
  const std::shared_ptr<ChildRoster> children_ = std::make_shared<ChildRoster>();
};

}  // namespace brindlex
