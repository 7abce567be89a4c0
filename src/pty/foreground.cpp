/*
 * Finds a terminal's foreground command in two stages. A scan reads the stat and comm texts of the
 * processes under a /proc root, and make_process_table indexes the results by parent and by group.
 * The choice then starts from one group's entries, narrows them by their descriptor links and
 * ranks what is left by depth in the process tree. The table is a snapshot but the links are read
 * at choice time, so an entry can fail that test because its process has exited since the scan.
 */
#include "pty/foreground.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "base/file_system.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace brindlex {

namespace {

// Real stat and comm texts are a few hundred bytes; anything past this is
// not a process entry and is skipped rather than read without bound.
constexpr std::size_t proc_file_limit = 16384;

std::optional<std::string> read_small_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread starts while the file is
  // being read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Result<std::string> text = read_to_end(fd.get(), proc_file_limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::optional<std::string> text = read_small_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The next whitespace-separated field of `text`, consumed from it.
std::string_view next_field(std::string_view& text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

std::string proc_path(std::string_view proc_root, pid_t pid, std::string_view leaf) {
  return cat(proc_root, '/', pid, '/', leaf);
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts a long target short without an error, so a result that
  // fills the buffer counts as unreadable.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Components as a path comparison sees them: the root, then the parts with
// empty and "." ones dropped, except a "." that starts a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  bool relative = path.empty() || path.front() != '/';
  if (!relative) out.push_back("/");
  while (!path.empty()) {
    std::size_t end = path.find('/');
    std::string_view part = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    // "/dev//pts/3/" splits into "/", "dev", "pts" and "3". "./a" keeps its leading dot and so
    // differs from "a", while "a/./b" equals "a/b". A ".." stays as an ordinary part, since the
    // comparison is on text alone.
    if (part.empty() || (part == "." && !(relative && out.empty()))) continue;
    out.push_back(part);
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::int32_t> parse_proc_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that INT32_MIN parses without overflow.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    // Checking after each digit keeps the 64-bit value small, so a long run of digits is refused
    // before it can overflow.
    if (value < INT32_MIN) return std::nullopt;
  }
  if (!negative) {
    // "2147483648" arrives here as -2147483648, which passed the lower bound; only its positive
    // form shows that it does not fit.
    value = -value;
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<pid_t> parse_proc_entry_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  return parse_proc_number(name);
}

std::optional<ProcStat> parse_proc_stat(std::string_view stat) {
  std::size_t close = stat.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  // Each call consumes one field, so the calls stay separate statements in the order of the text:
  // "7 (x) y) S 1 7" leaves "S 1 7", giving state S, parent 1 and group 7.
  std::string_view state = next_field(rest);
  std::optional<std::int32_t> ppid = parse_proc_number(next_field(rest));
  std::optional<std::int32_t> pgrp = parse_proc_number(next_field(rest));
  if (state.empty() || !ppid || !pgrp) return std::nullopt;
  return ProcStat{*ppid, *pgrp};
}

std::optional<ProcEntry> read_proc_entry(std::string_view proc_root, std::string_view name) {
  std::optional<pid_t> pid = parse_proc_entry_name(name);
  if (!pid) return std::nullopt;
  std::optional<std::string> stat_text = read_text_file(proc_path(proc_root, *pid, "stat"));
  if (!stat_text) return std::nullopt;
  std::optional<ProcStat> stat = parse_proc_stat(*stat_text);
  if (!stat) return std::nullopt;
  std::optional<std::string> comm = read_text_file(proc_path(proc_root, *pid, "comm"));
  if (!comm) return std::nullopt;
  // The kernel ends comm with a newline, which must not become part of the returned name.
  return ProcEntry{std::string(trim(*comm)), *pid, stat->ppid, stat->pgrp};
}

std::vector<ProcEntry> scan_proc(std::string_view proc_root) {
  std::vector<ProcEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(std::string(proc_root).c_str()));
  if (!dir) return entries;
  // readdir returns null both at the end and on an error, so a listing that breaks off keeps the
  // entries read so far. "." and ".." drop out because they do not parse as numbers.
  while (dirent* item = ::readdir(dir.get())) {
    if (std::optional<ProcEntry> entry = read_proc_entry(proc_root, item->d_name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

ProcessTable make_process_table(std::vector<ProcEntry> entries, std::string_view proc_root) {
  ProcessTable table{std::string(proc_root), std::move(entries), {}, {}};
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const ProcEntry& entry = table.entries[i];
    table.parents[entry.pid] = entry.ppid;
    // Groups hold positions rather than pointers, so they stay right when the table is moved or
    // copied, as long as the entries keep their order.
    table.groups[entry.pgrp].push_back(i);
  }
  return table;
}

std::shared_ptr<const ProcessTable> scan_process_table(std::string_view proc_root) {
  return std::make_shared<const ProcessTable>(make_process_table(scan_proc(proc_root), proc_root));
}

std::uint32_t chain_depth(pid_t pid, const std::unordered_map<pid_t, pid_t>& parents) {
  if (pid <= 0) return 0;
  std::unordered_set<pid_t> visited;
  pid_t current = pid;
  // The insert fails on a pid already seen, which ends the walk if the parent links form a loop,
  // as pid reuse during a scan could produce. With links 9 to 4, 4 to 1 and 1 to 0, the depth of 9
  // is 3.
  while (visited.insert(current).second) {
    auto parent = parents.find(current);
    if (parent == parents.end() || parent->second <= 0) break;
    current = parent->second;
  }
  return static_cast<std::uint32_t>(visited.size());
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool holds_terminal(std::string_view proc_root, pid_t pid, std::string_view slave_path) {
  for (int fd = 0; fd <= 2; ++fd) {
    std::optional<std::string> target = read_link(proc_path(proc_root, pid, cat("fd/", fd)));
    if (target && same_path(*target, slave_path)) return true;
  }
  return false;
}

std::optional<std::string> choose_foreground_process(const ProcessTable& processes, pid_t group,
                                                     const std::optional<std::string>& slave_path) {
  std::vector<const ProcEntry*> candidates;
  if (auto members = processes.groups.find(group); members != processes.groups.end()) {
    for (std::size_t index : members->second) candidates.push_back(&processes.entries[index]);
  }
  if (slave_path) {
    std::vector<const ProcEntry*> holders;
    for (const ProcEntry* entry : candidates) {
      if (holds_terminal(processes.proc_root, entry->pid, *slave_path)) holders.push_back(entry);
    }
    // When no member is seen to hold the terminal, perhaps because its links cannot be read, the
    // whole group stays in the running rather than giving no answer.
    if (!holders.empty()) candidates = std::move(holders);
  }
  const ProcEntry* best = nullptr;
  std::uint32_t best_depth = 0;
  for (const ProcEntry* entry : candidates) {
    std::uint32_t depth = chain_depth(entry->pid, processes.parents);
    // Depth favours a child over the parent that started it. With pid 200 at depth 3 and pids 210
    // and 211 at depth 4, 211 wins.
    if (!best || depth > best_depth || (depth == best_depth && entry->pid >= best->pid)) {
      best = entry;
      best_depth = depth;
    }
  }
  if (!best) return std::nullopt;
  return best->comm;
}

std::optional<std::string> lookup_foreground_process(std::optional<pid_t> group,
                                                     const std::optional<std::string>& slave_path,
                                                     const ProcessTable& processes) {
  if (!group) return std::nullopt;
  return choose_foreground_process(processes, *group, slave_path);
}

}  // namespace brindlex
