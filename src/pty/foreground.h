// The foreground process of a terminal, found in a scan of /proc.
//
// Pure functions over a /proc tree (its root is a parameter so a fake tree
// can stand in). One scan is made into a ProcessTable, immutable once made,
// which a listing shares among the refreshes of all its terminals (each on
// its own actor thread), so that a listing costs one scan plus one choice
// per terminal rather than a scan per terminal. Any thread may call these.
// Unreadable or malformed entries are skipped: processes come and go
// during a scan, whose view of the process table was never atomic anyway.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindlex {

inline constexpr std::string_view default_proc_root = "/proc";

struct ProcEntry {
  std::string comm;
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  friend bool operator==(const ProcEntry&, const ProcEntry&) = default;
};

struct ProcStat {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

// A signed 32-bit decimal: one optional sign, then digits only, no overflow.
std::optional<std::int32_t> parse_proc_number(std::string_view text);
// The pid a /proc directory name stands for; none for the other entries.
std::optional<pid_t> parse_proc_entry_name(std::string_view name);
// Parent and group from the text of /proc/{pid}/stat, read after the last
// ") " so that a command name holding ") " cannot mislead.
std::optional<ProcStat> parse_proc_stat(std::string_view stat);

// One directory entry to a ProcEntry, or none when anything is missing,
// unreadable, not UTF-8 or malformed.
std::optional<ProcEntry> read_proc_entry(std::string_view proc_root, std::string_view name);
// Every readable process, in the order the directory lists them; empty when
// the root cannot be listed.
std::vector<ProcEntry> scan_proc(std::string_view proc_root);

// One scan with what every choice looks up in it, built once.
struct ProcessTable {
  std::string proc_root;                                       // where the descriptor links are read
  std::vector<ProcEntry> entries;                              // in the order the scan listed them
  std::unordered_map<pid_t, pid_t> parents;                    // pid to ppid, a later entry winning
  std::unordered_map<pid_t, std::vector<std::size_t>> groups;  // pgrp to its entries, in list order
};

ProcessTable make_process_table(std::vector<ProcEntry> entries, std::string_view proc_root);
// scan_proc of `proc_root` as a table to share.
std::shared_ptr<const ProcessTable> scan_process_table(std::string_view proc_root = default_proc_root);

// Number of distinct pids on the walk from `pid` up the parent links, the
// last positive parent counted even when it is not in the map.
std::uint32_t chain_depth(pid_t pid, const std::unordered_map<pid_t, pid_t>& parents);

// Paths equal component by component ("/dev//pts/3/" == "/dev/pts/3").
bool same_path(std::string_view a, std::string_view b);
// Whether descriptor 0, 1 or 2 of `pid` links to `slave_path`.
bool holds_terminal(std::string_view proc_root, pid_t pid, std::string_view slave_path);

// The choice among the scanned processes: members of `group`, narrowed to
// those holding the terminal when any does, the greatest (depth, pid)
// winning and the later entry winning a tie.
std::optional<std::string> choose_foreground_process(const ProcessTable& processes, pid_t group,
                                                     const std::optional<std::string>& slave_path);

// The command name of the process that has the terminal in the foreground.
std::optional<std::string> lookup_foreground_process(std::optional<pid_t> group,
                                                     const std::optional<std::string>& slave_path,
                                                     const ProcessTable& processes);

}  // namespace brindlex
