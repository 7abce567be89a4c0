/*
 * Launches real programs on a pty and checks, mostly from their own output, what the spawn gave
 * them: environment, directory, arguments, descriptors, session and signal state. Tests build a
 * CommandSpec, start it through the helper, and compare the text read back, where the terminal
 * turns each newline into `\r\n`. Failures to launch are compared by their full error text.
 * Several tests first alter this process's own environment, descriptors or signal handling,
 * because a child would inherit those unless the spawn deals with them.
 */
#include "pty/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pty/foreground.h"
#include "support/running_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::RunningCommand;
using testing::ScopedEnv;
using testing::shell_command;
using testing::start_command;
using testing::TempDir;

// A launch that unexpectedly works gives "spawned", so a table of expected errors shows a plain
// mismatch instead of reading an error that isn't there.
std::string spawn_error(const CommandSpec& spec) {
  Result<RunningCommand> run = start_command(spec);
  return run ? std::string("spawned") : run.error().to_string();
}

CommandSpec program_in(std::string program, std::string cwd, std::vector<EnvEntry> env = {}) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.cwd = std::move(cwd);
  spec.env = std::move(env);
  return spec;
}

// The child's environment, one "NAME=VALUE" a line.
std::string child_env(CommandSpec spec) {
  // Program and arguments are overwritten, so callers choose only the rest of the spec. The
  // absolute path keeps the lookup independent of any PATH under test.
  spec.program = "/usr/bin/env";
  spec.args = {};
  Result<RunningCommand> run = start_command(spec);
  if (!run) return run.error().to_string();
  std::string text = run->read_to_end();
  std::string lines;
  for (char c : text) {
    if (c != '\r') lines.push_back(c);
  }
  // The leading newline lets the first variable match a search such as "\nSHELL=" like the others,
  // while the tail of a longer name can't match.
  return "\n" + lines;
}

TEST(SpawnCommandTest, EnvironmentIsTheDaemonsThenTheRequestsInOrder) {
  ScopedEnv saved("BRINDLEX_TEST_DAEMON_VAR");
  ::setenv("BRINDLEX_TEST_DAEMON_VAR", "from-daemon", 1);
  CommandSpec spec;
  // Both repeated names must end with their last value, and the request's value must replace the
  // one set in this process just above.
  spec.env = {{"BRINDLEX_TEST_REQUEST_VAR", "first"},
              {"BRINDLEX_TEST_DAEMON_VAR", "from-request"},
              {"BRINDLEX_TEST_REQUEST_VAR", "second"},
              {"TERM", "dumb"},
              {"TERM", "xterm-256color"}};
  std::string env = child_env(spec);
  EXPECT_NE(env.find("\nBRINDLEX_TEST_DAEMON_VAR=from-request\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nBRINDLEX_TEST_REQUEST_VAR=second\n"), std::string::npos) << env;
  // The earlier value has to be gone, not merely followed by the later one, since programs differ
  // in which duplicate they read.
  EXPECT_EQ(env.find("=first\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nTERM=xterm-256color\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nSHELL="), std::string::npos) << env;
}

TEST(SpawnCommandTest, MissingShellComesFromThePasswordDatabase) {
  ScopedEnv saved("SHELL");
  ::unsetenv("SHELL");
  passwd* entry = ::getpwuid(::getuid());
  // Mirrors the expected fallback: the account's shell if it can be executed, otherwise /bin/sh.
  // The text is copied into a string because `getpwuid` returns storage that a later call may
  // overwrite.
  std::string expected = entry != nullptr && ::access(entry->pw_shell, X_OK) == 0 ? entry->pw_shell : "/bin/sh";
  EXPECT_NE(child_env({}).find("\nSHELL=" + expected + "\n"), std::string::npos);
  ::setenv("SHELL", "/bin/daemons-own-shell", 1);
  // A SHELL that is already set passes through as it is, whether or not such a file exists.
  EXPECT_NE(child_env({}).find("\nSHELL=/bin/daemons-own-shell\n"), std::string::npos);
}

TEST(SpawnCommandTest, StartsInTheRequestedDirectoryOrElseHome) {
  TempDir requested;
  TempDir home;
  auto pwd_in = [&](std::string cwd) {
    CommandSpec spec = program_in("/bin/pwd", std::move(cwd), {{"HOME", home.path()}});
    // `-P` prints the directory with symlinks resolved, which is why the expected paths below go
    // through `canonical`.
    spec.args = {"-P"};
    Result<RunningCommand> run = start_command(spec);
    return run ? run->read_to_end() : run.error().to_string();
  };
  std::string home_real = std::filesystem::canonical(home.path()).string();
  std::string requested_real = std::filesystem::canonical(requested.path()).string();
  EXPECT_EQ(pwd_in(requested.path()), requested_real + "\r\n");
  // A missing directory, an empty one and a path naming a regular file all fall back to HOME
  // without an error.
  EXPECT_EQ(pwd_in(requested / "not-there"), home_real + "\r\n");
  EXPECT_EQ(pwd_in(""), home_real + "\r\n");
  std::string file = requested.write_file("a-file", "");
  EXPECT_EQ(pwd_in(file), home_real + "\r\n");
}

// The search has to pass over two bad candidates: first/tool is a directory and second/tool has no
// execute bit. The entries "first" and "third" are relative and resolve only against the child's
// directory, while the second is absolute.
TEST(SpawnCommandTest, FindsABareNameInPathEntriesRelativeToTheWorkingDirectory) {
  TempDir dir;
  dir.make_dir("first/tool");
  dir.write_file("second/tool", "#!/bin/sh\necho wrong\n", 0644);
  dir.write_file("third/tool", "#!/bin/sh\necho found third\n", 0755);
  CommandSpec spec = program_in("tool", dir.path(), {{"PATH", "first:" + dir / "second" + ":third"}});
  Result<RunningCommand> run = start_command(spec);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->read_to_end(), "found third\r\n");
}

TEST(SpawnCommandTest, RunsARelativePathFromTheWorkingDirectory) {
  TempDir dir;
  dir.write_file("sub/tool", "#!/bin/sh\necho relative tool\n", 0755);
  Result<RunningCommand> run = start_command(program_in("sub/tool", dir.path()));
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->read_to_end(), "relative tool\r\n");
}

TEST(SpawnCommandTest, ArgumentZeroIsTheProgramAsGiven) {
  CommandSpec spec = program_in("cat", "/");
  // cat prints its own argument block, where each argument ends in a NUL: 4 bytes for "cat", 19
  // for the path and 1 for the empty argument make the 24 compared below. Argument zero is "cat",
  // not the path found through PATH.
  spec.args = {"/proc/self/cmdline", ""};
  Result<RunningCommand> run = start_command(spec);
  ASSERT_TRUE(run) << run.error().to_string();
  // cat then complains about the empty argument; what matters is that it got it.
  EXPECT_EQ(run->read_to_end().substr(0, 24), std::string("cat\0/proc/self/cmdline\0\0", 24));
}

TEST(SpawnCommandTest, FailsWithTheResolutionTexts) {
  TempDir dir;
  dir.make_dir("a-dir");
  dir.make_dir("bin/tool");
  std::string plain = dir.write_file("plain", "echo hi\n", 0644);
  // No execute bit is set for anyone, so even root is refused.
  dir.write_file("lib/tool", "", 0600);
  // The execute bit is set, so resolution accepts this file and the failure comes from the exec
  // itself, with its own wording.
  std::string garbage = dir.write_file("garbage", "\x7f\x01\x02 not a program", 0755);
  struct Case {
    CommandSpec spec;
    std::string message;
  };
  // Of the four entries, bin/tool is a directory and lib/tool isn't executable, so each adds a
  // clause to the message. The empty entry and /nonexistent hold no such file and add none.
  std::string path = "bin:" + dir / "lib" + "::/nonexistent";
  // The name " sh" keeps its leading space, hence the two spaces in its message. The explicit
  // length 4 keeps the NUL inside the other name, which would otherwise end at "sh".
  std::vector<Case> cases = {
      {program_in(dir / "a-dir", "/"), "Unable to spawn " + dir / "a-dir" + " because it is a directory"},
      {program_in("./a-dir", dir.path()), "Unable to spawn ./a-dir because it is a directory"},
      {program_in(plain, "/"), "Unable to spawn " + plain + " because it is not executable (Permission denied)"},
      {program_in(dir / "missing", "/"), "Unable to spawn " + dir / "missing" +
                                             " because it doesn't exist on the filesystem (No such file or directory)"},
      {program_in("plain/x", dir.path()),
       "Unable to spawn plain/x because it doesn't exist on the filesystem (Not a directory)"},
      {program_in("tool", dir.path(), {{"PATH", path}}),
       "Unable to spawn tool because " + dir / "bin/tool" + " exists but is a directory; " + dir / "lib/tool" +
           " exists but is not executable; No viable candidates found in PATH " + path},
      {program_in(" sh", "/", {{"PATH", "/bin"}}),
       "Unable to spawn  sh because No viable candidates found in PATH /bin"},
      {program_in(garbage, "/"), "failed to execute " + garbage + ": Exec format error (os error 8)"},
      {program_in("", "/"), "program is empty"},
      {program_in(std::string("sh\0x", 4), "/"), "program contains a NUL byte"},
      {program_in("/bin/true", "/", {{"A=B", "c"}}), "environment variable name A=B contains '='"},
      {program_in("/bin/true", "/", {{"", "c"}}), "environment variable name is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(spawn_error(c.spec), c.message) << c.spec.program;
}

TEST(SpawnCommandTest, ChildHoldsNoDescriptorAboveStandardStreams) {
  // A descriptor without close-on-exec, as another library might leave one.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  // The script starts looking at 3, so a lower number would leave the descriptor unchecked.
  ASSERT_GE(leaked.get(), 3);
  // `$$` is the shell's own pid, and every descriptor found open prints a line, so "done" alone
  // means none was found from 3 to 255.
  std::string script = "for n in $(seq 3 255); do [ -e /proc/$$/fd/$n ] && echo open:$n; done; echo done";
  Result<RunningCommand> run = start_command(shell_command(script));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->read_to_end(), "done\r\n");
}

// The command name in a stat line may itself hold spaces and parentheses, so splitting starts
// after the last ") ". Index 0 is then the state and index 1 the parent pid.
std::vector<std::string> stat_fields_after_comm(const std::string& stat) {
  std::istringstream rest(stat.substr(stat.rfind(") ") + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

TEST(SpawnCommandTest, ChildLeadsASessionWithThePtyAsControllingTerminal) {
  // The final `read` keeps the shell alive, so the terminal still has a foreground group when the
  // master is asked for it.
  Result<RunningCommand> run = start_command(shell_command("cat /proc/$$/stat; echo; read x"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->read_until(")"));
  ASSERT_TRUE(run->read_until("\r\n"));
  std::vector<std::string> fields = stat_fields_after_comm(run->output);
  ASSERT_GE(fields.size(), 6u) << run->output;
  std::string pid = std::to_string(run->child.pid());
  EXPECT_EQ(fields[2], pid);  // process group
  EXPECT_EQ(fields[3], pid);  // session
  EXPECT_NE(fields[4], "0");  // controlling terminal
  EXPECT_EQ(fields[5], pid);  // its foreground group
  EXPECT_EQ(run->master.foreground_process_group(), run->child.pid());
}

// Every signal whose disposition a child must start with at the default,
// however the daemon has set it: an ignored one would otherwise survive the
// exec.
constexpr int reset_in_child[] = {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE};

// Ignores every one of them and blocks SIGUSR1, the way a daemon might, for
// one test.
class DaemonSignalState {
 public:
  // All dispositions are saved before any is changed, and `saved_` is indexed by signal number,
  // hence its NSIG slots. Dispositions belong to the whole process, but the mask only to the
  // calling thread. While SIGCHLD is ignored the kernel discards the status of ended children, so
  // code under this guard can't count on an exit code.
  DaemonSignalState() {
    for (int s : reset_in_child) ::sigaction(s, nullptr, &saved_[s]);
    for (int s : reset_in_child) ::signal(s, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask_);
  }
  ~DaemonSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (int s : reset_in_child) ::sigaction(s, &saved_[s], nullptr);
  }

 private:
  struct sigaction saved_[NSIG] {};
  sigset_t saved_mask_{};
};

// Whether `signal_number` is in the mask that `field` ("SigIgn", ...) of a
// /proc/PID/status text shows.
bool mask_holds(const std::string& status, const std::string& field, int signal_number) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  return (mask >> (signal_number - 1)) & 1;
}

std::string own_status() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SpawnCommandTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  DaemonSignalState daemon_like;
  // Read while the signals are ignored, to prove that the child had something to inherit; without
  // that the checks below would pass for nothing.
  const std::string daemon_status = own_status();
  CommandSpec spec;
  spec.program = "cat";
  // /proc/self resolves in whoever opens it, so cat reports its own state.
  spec.args = {"/proc/self/status"};
  Result<RunningCommand> run = start_command(spec);
  ASSERT_TRUE(run) << run.error().to_string();
  std::string status = run->read_to_end();
  for (int s : reset_in_child) {
    ASSERT_TRUE(mask_holds(daemon_status, "SigIgn", s)) << sigabbrev_np(s);
    EXPECT_FALSE(mask_holds(status, "SigIgn", s)) << "SIG" << sigabbrev_np(s) << " stays ignored in the child";
  }
  // Comparing whole masks covers the blocked SIGUSR1 and signals outside the list, and also fails
  // if a field is absent, which `mask_holds` can't tell from a clear bit.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
}

TEST(SpawnCommandTest, ReportsExitStatusOrOneForASignal) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  // Each `kill` targets the shell itself. A death by signal gives 1 whatever the signal, not the
  // shell convention of 128 plus its number, so TERM doesn't give 143.
  for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 1}, {"kill -KILL $$", 1}}) {
    Result<RunningCommand> run = start_command(shell_command(c.script));
    ASSERT_TRUE(run);
    Result<std::uint32_t> code = run->child.wait();
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, c.code) << c.script;
  }
}

}  // namespace
}  // namespace brindlex
