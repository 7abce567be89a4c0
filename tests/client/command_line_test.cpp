// The command line as a user meets it: the built executable run with
// arguments, its standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/cli.h"
#include "client/decimal.h"
#include "support/fake_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::brindlex_pty_executable;
using testing::ProgramOptions;
using testing::ProgramRun;
using testing::run_program;
using testing::TempDir;

// Compared byte for byte with what the program prints, so a change to its help text has to be made
// here too. The same holds for the version line below, which also carries the protocol number.
const std::string usage =
    "usage: brindlex-pty [play|status|list|watch ID|stop|daemon] --name NAME [--runtime-dir DIR]\n"
    "       brindlex-pty --version\n"
    "  NAME selects DIR/NAME; DIR defaults to ${XDG_STATE_HOME:-~/.local/state}/brindlex/pty\n";
const std::string version = "brindlex-pty 0.4.0 (protocol 7)\n";

// The environment of every run: a state directory of the test's own, so that
// nothing reaches the user's.
struct Home {
  TempDir dir;
  // The state directory comes from XDG_STATE_HOME, or else from a path under HOME, so both point
  // into the temporary directory.
  std::vector<std::string> env() const { return {"XDG_STATE_HOME=" + dir.path(), "HOME=" + dir.path()}; }
  // Even an empty directory left behind by a run makes this false.
  bool untouched() const { return std::filesystem::is_empty(dir.path()); }
};

ProgramRun run_cli_process(const Home& home, std::vector<std::string> args) {
  ProgramOptions options;
  options.args = std::move(args);
  options.env = home.env();
  return run_program(brindlex_pty_executable(), options);
}

std::string error_line(std::string_view error) { return "error: " + std::string(error) + "\n"; }

TEST(CommandLineTest, PrintsUsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Running without arguments counts as a request for help, not as a fault: usage goes to standard
  // output with status 0. Help also puts up with an option and an extra word.
  const Case cases[] = {
      {{}, usage},
      {{"help"}, usage},
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"help", "--name", "x", "extra"}, usage},
      {{"version"}, version},
      {{"--version"}, version},
      {{"-V"}, version},
  };
  Home home;
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    ProgramRun run = run_cli_process(home, c.args);
    EXPECT_EQ(run.out, c.out) << shown;
    EXPECT_EQ(run.err, "") << shown;
    EXPECT_EQ(run.exit, (testing::ProcessExit{0, 0})) << shown;
  }
}

TEST(CommandLineTest, RefusesBadArgumentsWithOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string too_large = "18446744073709551616";  // 2^64
  // The first argument is the command even if it looks like an option, and an option without a
  // value fails even `help`. `watch +12` has a good ID, so its fault is the missing name.
  // `--name=x` is not split at the `=`, so `daemon` sees it as an extra word. Of two names the
  // last counts, which is why `..` is refused after `ok`. Bytes that are not UTF-8 are reported by
  // position, counted from the program name as argument 0.
  const Case cases[] = {
      {{"Help"}, "unknown command Help; use `brindlex-pty help`"},
      {{""}, "unknown command ; use `brindlex-pty help`"},
      {{"--name", "x"}, "unknown command --name; use `brindlex-pty help`"},
      {{"playground", "--name", "x"}, "unknown command playground; use `brindlex-pty help`"},
      {{"status", "--name"}, "--name needs a value"},
      {{"help", "--name"}, "--name needs a value"},
      {{"list", "--name", "x", "--runtime-dir"}, "--runtime-dir needs a value"},
      {{"play"}, "--name is required; use `brindlex-pty help`"},
      {{"status", "extra", "--runtime-dir", "/nowhere"}, "--name is required; use `brindlex-pty help`"},
      {{"stop"}, "--name is required; use `brindlex-pty help`"},
      {{"daemon"}, "--name is required; use `brindlex-pty help`"},
      {{"daemon", "extra", "--name", "x"}, "usage: brindlex-pty daemon --name NAME [--runtime-dir DIR]"},
      {{"daemon", "--name=x"}, "usage: brindlex-pty daemon --name NAME [--runtime-dir DIR]"},
      {{"watch", "--name", "x"}, "usage: brindlex-pty watch TERMINAL_ID --name NAME"},
      {{"watch", "x", "--name", "x"}, "expected terminal ID: invalid digit found in string"},
      {{"watch", " 12", "--name", "x"}, "expected terminal ID: invalid digit found in string"},
      {{"watch", "-1", "--name", "x"}, "expected terminal ID: invalid digit found in string"},
      {{"watch", "", "--name", "x"}, "expected terminal ID: cannot parse integer from empty string"},
      {{"watch", too_large, "--name", "x"}, "expected terminal ID: number too large to fit in target type"},
      {{"watch", "+12"}, "--name is required; use `brindlex-pty help`"},
      {{"list", "--name", "a/b"}, R"(invalid runtime name "a/b"; use letters, digits, '.', '_', or '-')"},
      {{"list", "--name", "ok", "--name", ".."}, R"(invalid runtime name ".."; use letters, digits, '.', '_', or '-')"},
      {{"play", "--name", ""}, R"(invalid runtime name ""; use letters, digits, '.', '_', or '-')"},
      {{"\xff"}, R"(argument 1 is not valid UTF-8: "\xFF")"},
      {{"version", "a\xc3"}, R"(argument 2 is not valid UTF-8: "a\xC3")"},
      {{"status", "--name", "\xff"}, R"(argument 3 is not valid UTF-8: "\xFF")"},
  };
  Home home;
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    ProgramRun run = run_cli_process(home, c.args);
    EXPECT_EQ(run.err, error_line(c.error)) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.exit, (testing::ProcessExit{1, 0})) << shown;
  }
  // Most rows name no runtime directory, so a command that got past its checks and created its
  // state would have done so here.
  EXPECT_TRUE(home.untouched());
}

TEST(CommandLineTest, RefusesAProgramNameThatIsNotUtf8) {
  Home home;
  ProgramOptions options;
  // The program name is argument 0 and is checked like the others, although `version` makes no use
  // of it.
  options.argv0 = "brindlex-pty\xff";
  options.args = {"version"};
  ProgramRun run = run_program(brindlex_pty_executable(), options);
  EXPECT_EQ(run.err, error_line(R"(argument 0 is not valid UTF-8: "brindlex-pty\xFF")"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit, (testing::ProcessExit{1, 0}));
}

// Arguments that pass every check reach their command; what the command
// then says is its own business (no daemon runs here).
TEST(CommandLineTest, PassesCheckedArgumentsOnToTheCommand) {
  // A leading `+` and leading zeros are accepted in an ID, and surplus words are ignored. In the
  // last row `--runtime-dir` takes the following `--name` as its value, and the second `--name` is
  // then the option that supplies `x`.
  const std::vector<std::vector<std::string>> cases = {
      {"watch", "+12", "--name", "x"},
      {"watch", "0012", "extra", "--name", "x"},
      {"status", "extra", "--name", "x"},
      {"list", "--name", "a", "--name", "b"},
      {"stop", "--runtime-dir", "--name", "--name", "x"},
  };
  // Fragments of the messages that the argument checks give. Finding none of them shows that the
  // failure came from the command itself.
  const std::string argument_faults[] = {"needs a value", "--name is required",   "expected terminal ID",
                                         "usage:",        "invalid runtime name", "unknown command"};
  Home home;
  for (const std::vector<std::string>& args : cases) {
    const std::string shown = ::testing::PrintToString(args);
    std::vector<std::string> with_dir = args;
    // Appended last, so it overrides the runtime directory a row gives itself. The `stop` row
    // would otherwise use a directory called `--name`.
    with_dir.insert(with_dir.end(), {"--runtime-dir", home.dir / "runtime"});
    ProgramRun run = run_cli_process(home, with_dir);
    EXPECT_EQ(run.exit, (testing::ProcessExit{1, 0})) << shown;
    EXPECT_TRUE(run.err.starts_with("error: ")) << shown << run.err;
    for (const std::string& fault : argument_faults)
      EXPECT_EQ(run.err.find(fault), std::string::npos) << shown << run.err;
  }
}

TEST(CommandLineTest, ReportsADaemonThatExitsBeforeItIsOwned) {
  // Another process holds the instance's lock, so the daemon that play
  // starts cannot run: it exits 1, and play says how it ended.
  Home home;
  // The directory and the name are joined to `runtime/t`, so that is where the lock must be held.
  // The lock object has to outlive the run, or the started daemon could take the lock.
  testing::HeldServiceLock lock(home.dir / "runtime/t");
  ProgramRun run = run_cli_process(home, {"play", "--name", "t", "--runtime-dir", home.dir / "runtime"});
  EXPECT_EQ(run.err, error_line("brindlex-pty daemon exited before ownership acquisition: exit status: 1"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit, (testing::ProcessExit{1, 0}));
}

TEST(CommandLineTest, ReadsTheLastValueOfEachOption) {
  // Element 0 is the program name. An option takes the next element whatever it looks like, so the
  // second `--name` consumes `--runtime-dir` and leaves `-h` as a positional. The last
  // `--runtime-dir` then replaces `/d1` with the empty string, and `--name=y` is not recognised as
  // an option.
  Result<CommandLine> line = read_command_line({"brindlex-pty", "list", "--name", "a", "x", "--runtime-dir", "/d1",
                                                "--name", "--runtime-dir", "-h", "--runtime-dir", "", "--name=y"});
  ASSERT_TRUE(line) << line.error().to_string();
  EXPECT_EQ(line->command, "list");
  EXPECT_EQ(line->name, "--runtime-dir");
  EXPECT_EQ(line->runtime_dir, "");
  EXPECT_EQ(line->positionals, (std::vector<std::string>{"x", "-h", "--name=y"}));
}

// Each text is parsed into 16 and into 64 bits, because the range depends on the target type and
// the grammar does not. One error column serves both widths: where both refuse a text, they must
// give the same reason.
TEST(DecimalTest, ReadsUnsignedDecimalsByTheOneRule) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value16;  // none: refused
    std::optional<std::uint64_t> value64;
    std::string_view error;
  };
  // 65535 and 65536 lie on either side of the 16-bit limit, the two twenty-digit numbers on either
  // side of the 64-bit one. One leading `+` is allowed, but a minus sign is not, even in `-0`.
  // Nothing is trimmed at this level, so `1 ` is refused.
  const Case cases[] = {
      {"0", 0, 0, ""},
      {"+12", 12, 12, ""},
      {"007", 7, 7, ""},
      {"65535", 65535, 65535, ""},
      {"65536", std::nullopt, 65536, "number too large to fit in target type"},
      {"18446744073709551615", std::nullopt, 18446744073709551615u, "number too large to fit in target type"},
      {"18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"\xd9\xa1", std::nullopt, std::nullopt, "invalid digit found in string"},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    Result<std::uint16_t> narrow = parse_decimal<std::uint16_t>(c.text);
    Result<std::uint64_t> wide = parse_decimal<std::uint64_t>(c.text);
    if (c.value16) {
      EXPECT_EQ(narrow.value(), *c.value16) << c.text;
    } else {
      ASSERT_FALSE(narrow) << c.text;
      EXPECT_EQ(narrow.error().to_string(), c.error) << c.text;
    }
    if (c.value64) {
      EXPECT_EQ(wide.value(), *c.value64) << c.text;
    } else {
      ASSERT_FALSE(wide) << c.text;
      EXPECT_EQ(wide.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(DecimalTest, TerminalIdsAreTrimmedOfUnicodeWhiteSpace) {
  // Trimming belongs to parse_terminal_id, not to parse_decimal, and it comes before the sign is
  // read: `+7` between two non-ASCII spaces gives 7.
  EXPECT_EQ(parse_terminal_id(" \t12\n").value(), 12u);
  EXPECT_EQ(parse_terminal_id("\u3000+7\u00a0").value(), 7u);  // ideographic space, no-break space
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Two spaces trim down to nothing and so get the empty-string message. A space between digits is
  // not trimmed and counts as an invalid digit.
  const Case faults[] = {
      {"  ", "expected terminal ID: cannot parse integer from empty string"},
      {"1 2", "expected terminal ID: invalid digit found in string"},
      {"\u200b1", "expected terminal ID: invalid digit found in string"},  // zero width space is no white space
      {"abc", "expected terminal ID: invalid digit found in string"},
  };
  for (const Case& c : faults) {
    Result<std::uint64_t> id = parse_terminal_id(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().to_string(), c.error) << c.text;
    // message() gives the outer context alone; to_string() adds the cause after a colon.
    EXPECT_EQ(id.error().message(), "expected terminal ID");
  }
}

}  // namespace
}  // namespace brindlex
