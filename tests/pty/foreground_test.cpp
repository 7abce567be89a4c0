/*
 * Checks how the name of a terminal's foreground program is worked out from /proc. The parsing,
 * depth and path helpers are tested first with plain values. After that a made-up process tree is
 * written to a temporary directory, scanned into a table and queried by process group and slave
 * path. In these trees members holding the terminal win over the rest, then the deepest parent
 * chain wins, then the greater pid. The last test asks the same of the real /proc while a shell
 * runs a command.
 */
#include "pty/foreground.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "support/running_command.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::RunningCommand;
using testing::shell_command;
using testing::start_command;
using testing::TempDir;

constexpr std::string_view tty = "/dev/pts/7";

// A made-up /proc: one directory a process with stat, comm and fd links.
class FakeProc {
 public:
  const std::string& root() const { return dir_.path(); }

  // Element n of `fds` becomes the link fd/n, so the first three stand for the standard streams.
  // With none given, the process holds no terminal.
  void add(pid_t pid, std::string comm, pid_t ppid, pid_t pgrp, std::vector<std::string> fds = {}) {
    std::string name = std::to_string(pid);
    add_raw(name, cat(pid, " (", comm, ") S ", ppid, ' ', pgrp, " 4242 34823 ", pgrp, " 4194560 0 0\n"), comm + "\n");
    dir_.make_dir(name + "/fd");
    for (std::size_t n = 0; n < fds.size(); ++n) {
      // The target need not exist, as a symlink can dangle; its text is what these tests supply.
      std::filesystem::create_symlink(fds[n], dir_ / (name + "/fd/" + std::to_string(n)));
    }
  }
  // Writes both texts unchanged, so malformed content is possible, and makes no fd directory.
  void add_raw(const std::string& name, std::string_view stat, std::string_view comm) {
    dir_.write_file(name + "/stat", stat);
    dir_.write_file(name + "/comm", comm);
  }

  std::optional<std::string> lookup(std::optional<pid_t> group, std::optional<std::string> slave = std::string(tty)) {
    return lookup_foreground_process(group, slave, *scan_process_table(root()));
  }

 private:
  TempDir dir_;
};

std::vector<std::string> holding_tty() { return {std::string(tty), std::string(tty), std::string(tty)}; }

// The accepted range is exactly 32 bits signed: 2147483647 parses and one more doesn't. A single
// sign is allowed, but surrounding blanks, hex and a bare sign are refused.
TEST(ForegroundTest, ParsesProcNumbers) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> value;
  };
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"+7", 7},
                                         {"-3", -3},
                                         {"0", 0},
                                         {"2147483647", 2147483647},
                                         {"-2147483648", INT32_MIN},
                                         {"2147483648", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"+-1", std::nullopt},
                                         {" 1", std::nullopt},
                                         {"1 ", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"self", std::nullopt}}) {
    EXPECT_EQ(parse_proc_number(c.text), c.value) << c.text;
  }
  EXPECT_EQ(parse_proc_entry_name("\xff"), std::nullopt);
}

TEST(ForegroundTest, ParsesStatAfterTheLastClosingParenthesis) {
  EXPECT_EQ(parse_proc_stat("10 (bash) S 1 10 10 34816"), (ProcStat{1, 10}));
  // The name here is "a) S 9 9". Stopping at the first parenthesis would give parent 9 and group
  // 9, while the last gives 5 and 77. Runs of spaces and tabs count as one separator.
  EXPECT_EQ(parse_proc_stat("10 (a) S 9 9) R  5\t\t77 0"), (ProcStat{5, 77}));
  EXPECT_EQ(parse_proc_stat("10 (x) S -1 +2"), (ProcStat{-1, 2}));
  // The closing parenthesis must be followed by a space.
  EXPECT_EQ(parse_proc_stat("10 (bash)S 1 10"), std::nullopt);
  EXPECT_EQ(parse_proc_stat("10 (bash) S 1"), std::nullopt);
  EXPECT_EQ(parse_proc_stat("10 (bash) S one 10"), std::nullopt);
  EXPECT_EQ(parse_proc_stat(""), std::nullopt);
}

TEST(ForegroundTest, CountsChainDepth) {
  // Depth counts the pids visited, the start included, until the parent is 0. From 200 the walk
  // goes 200, 100, 1 and gives 3. From 300 it counts 300 and the unlisted 400, giving 2.
  std::unordered_map<pid_t, pid_t> parents = {{1, 0}, {100, 1}, {200, 100}, {300, 400}, {7, 8}, {8, 7}};
  EXPECT_EQ(chain_depth(200, parents), 3u);
  EXPECT_EQ(chain_depth(100, parents), 2u);
  EXPECT_EQ(chain_depth(300, parents), 2u);  // the missing parent still counts
  EXPECT_EQ(chain_depth(999, parents), 1u);
  EXPECT_EQ(chain_depth(7, parents), 2u);  // a loop ends at the first repeat
  EXPECT_EQ(chain_depth(0, parents), 0u);
  EXPECT_EQ(chain_depth(-5, parents), 0u);
}

TEST(ForegroundTest, ComparesPathsByComponent) {
  EXPECT_TRUE(same_path("/dev/pts/3", "/dev/pts/3"));
  // Repeated and trailing slashes and an inner "." don't matter, but ".." is not resolved, and a
  // leading "./" still makes a path differ.
  EXPECT_TRUE(same_path("/dev//pts/3/", "/dev/pts/3"));
  EXPECT_TRUE(same_path("/dev/./pts/3", "/dev/pts/3"));
  EXPECT_FALSE(same_path("/dev/pts/3", "/dev/pts/30"));
  EXPECT_FALSE(same_path("/dev/pts/3", "dev/pts/3"));
  EXPECT_FALSE(same_path("/dev/pts/../pts/3", "/dev/pts/3"));
  EXPECT_FALSE(same_path("./a", "a"));
}

TEST(ForegroundTest, PrefersTerminalHoldersOverDeeperMembers) {
  FakeProc proc;
  proc.add(1, "init", 0, 1);
  proc.add(100, "bash", 1, 100, holding_tty());
  // This process and the next sit at depths 3 and 4 against 2 for bash, yet neither has the
  // terminal on a stream, so bash wins.
  proc.add(150, "daemonish", 100, 100, {"/dev/null", "/dev/null", "/dev/null"});
  proc.add(151, "deeper", 150, 100);
  EXPECT_EQ(proc.lookup(100), "bash");
}

TEST(ForegroundTest, HolderOnAnyStandardStreamCounts) {
  FakeProc proc;
  proc.add(100, "bash", 1, 100, {"/dev/null", "/dev/null", "/dev/null"});
  // Only standard error points at the terminal, and with a doubled slash, so the match must
  // compare components and not raw text.
  proc.add(200, "logger", 100, 100, {"/dev/null", "/dev/null", "/dev//pts/7"});
  EXPECT_EQ(proc.lookup(100), "logger");
}

TEST(ForegroundTest, WithoutHoldersOrSlavePathTheDeepestMemberWins) {
  FakeProc proc;
  proc.add(1, "init", 0, 1);
  proc.add(100, "bash", 1, 100);
  proc.add(200, "vim", 100, 100);
  // At depth 4 this is deeper than vim at 3, but it belongs to group 50 and must not be
  // considered.
  proc.add(50, "other-group", 200, 50);
  EXPECT_EQ(proc.lookup(100), "vim");
  EXPECT_EQ(proc.lookup(100, std::nullopt), "vim");
}

TEST(ForegroundTest, EqualDepthsGoToTheGreaterPid) {
  FakeProc proc;
  proc.add(100, "bash", 1, 300, holding_tty());
  // Both children are at depth 3, counting the unlisted pid 1, so the pid decides. The greater one
  // is added first, so the order of creation doesn't give the answer.
  proc.add(320, "grep", 100, 300, holding_tty());
  proc.add(310, "cat", 100, 300, holding_tty());
  EXPECT_EQ(proc.lookup(300), "grep");
}

TEST(ForegroundTest, SkipsMalformedEntries) {
  FakeProc proc;
  proc.add(100, "bash", 1, 100);
  proc.add_raw("200", "200 (no-space)S 100 100", "broken\n");
  proc.add_raw("201", "201 (short) S 100", "broken\n");
  proc.add_raw("202", "202 (bad) S x 100", "broken\n");
  proc.add_raw("203", "203 (nocomm) S 100 100", "\xff\n");
  proc.add_raw("204", "204 (\xff) S 100 100", "broken\n");
  proc.add_raw("205", std::string(20000, ' ') + ") S 100 100", "huge\n");
  proc.add_raw("self", "1 (x) S 100 100", "broken\n");
  proc.add_raw("300", "300 (sleep) S 100 100", "  sleep\t\n");
  std::filesystem::create_directories(proc.root() + "/206");  // vanished: no files
  EXPECT_EQ(proc.lookup(100), "sleep");
  std::vector<ProcEntry> entries = scan_proc(proc.root());
  // The lookup alone could hide an accepted bad entry, because those with group 100 have pids
  // below 300 and would lose the tie to sleep. The count allows only 100 and 300.
  EXPECT_EQ(entries.size(), 2u);
}

TEST(ForegroundTest, AbsentWithoutGroupMembersOrProc) {
  FakeProc proc;
  proc.add(100, "bash", 1, 100, holding_tty());
  EXPECT_EQ(proc.lookup(std::nullopt), std::nullopt);
  EXPECT_EQ(proc.lookup(555), std::nullopt);
  // A root that can't be read still gives a table that can be dereferenced, and the lookup in it
  // finds nothing.
  EXPECT_EQ(lookup_foreground_process(100, std::string(tty), *scan_process_table(proc.root() + "/missing")),
            std::nullopt);
}

TEST(ForegroundTest, FindsTheProgramAShellIsRunning) {
  // The trailing `true` keeps sleep from being the last command, which some shells run by exec in
  // their own process instead of forking.
  Result<RunningCommand> run = start_command(shell_command("sleep 30; true"));
  ASSERT_TRUE(run) << run.error().to_string();
  auto deadline = std::chrono::steady_clock::now() + testing::read_deadline;
  std::optional<std::string> found;
  // Until the shell has forked, the lookup may name the shell itself, so other answers are retried
  // up to the deadline and the last one is kept for the failure message.
  while (std::chrono::steady_clock::now() < deadline) {
    found = lookup_foreground_process(run->master.foreground_process_group(), run->master.slave_path(),
                                      *scan_process_table());
    if (found == "sleep") break;
    // The shell has yet to fork; nothing to wait on but the process table.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(found, "sleep");
}

}  // namespace
}  // namespace brindlex
