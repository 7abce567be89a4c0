/*
 * Checks the decisions made before a launch without starting a process: which environment,
 * directory and executable a request leads to. The surroundings come in as a LaunchContext holding
 * environment, account entry and current directory, so each test can state them outright.
 * Environment, directory and program lookup are tested one by one, and `plan_launch` is then
 * checked as the combination of them.
 */
#include "pty/launch_plan.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::TempDir;

LaunchContext context_with(std::vector<std::string> environment, std::optional<UserEntry> user) {
  return LaunchContext{std::move(environment), std::move(user), "/"};
}

// `find_env` gives a view, so the value is copied into a string before the local `env` that backs
// it goes away.
std::optional<std::string> shell_for(std::vector<std::string> environment, std::optional<UserEntry> user) {
  std::vector<EnvEntry> env = child_environment({}, context_with(std::move(environment), std::move(user)));
  std::optional<std::string_view> shell = find_env(env, "SHELL");
  return shell ? std::optional<std::string>(*shell) : std::nullopt;
}

TEST(LaunchPlanTest, FillsShellOnlyWhenMissing) {
  TempDir dir;
  std::string good = dir.write_file("good-shell", "", 0755);
  std::string unexecutable = dir.write_file("plain-shell", "", 0644);
  // An inherited SHELL is taken without checking the file, whereas the account's shell must pass
  // as an executable file.
  EXPECT_EQ(shell_for({"SHELL=/own/shell"}, UserEntry{good, "/"}), "/own/shell");
  EXPECT_EQ(shell_for({}, UserEntry{good, "/"}), good);
  EXPECT_EQ(shell_for({}, UserEntry{unexecutable, "/"}), "/bin/sh");
  // A directory normally has execute bits too, so testing for those alone would wrongly accept it.
  EXPECT_EQ(shell_for({}, UserEntry{dir.path(), "/"}), "/bin/sh");
  EXPECT_EQ(shell_for({}, UserEntry{good + "\xff", "/"}), "/bin/sh");
  EXPECT_EQ(shell_for({}, UserEntry{"", "/"}), "/bin/sh");
  EXPECT_EQ(shell_for({}, std::nullopt), "/bin/sh");
}

TEST(LaunchPlanTest, RequestEntriesOverrideInOrderAndKeepOthers) {
  CommandSpec spec;
  spec.env = {{"A", "request"}, {"B", "1"}, {"B", "2"}, {"SHELL", "/req/sh"}};
  std::vector<EnvEntry> env =
      child_environment(spec, context_with({"A=daemon", "C=x=y", "noequals", "=nameless", "C=z"}, std::nullopt));
  EXPECT_EQ(find_env(env, "A"), "request");
  EXPECT_EQ(find_env(env, "B"), "2");
  EXPECT_EQ(find_env(env, "C"), "z");
  EXPECT_EQ(find_env(env, "SHELL"), "/req/sh");
  EXPECT_EQ(find_env(env, "noequals"), std::nullopt);
  // The four are A, B, C and SHELL: repeated names collapse into one entry, and "noequals" and
  // "=nameless" are dropped.
  EXPECT_EQ(env.size(), 4u);
}

TEST(LaunchPlanTest, WorksOutHomeBeforeLookingAtTheRequestedDirectory) {
  TempDir dir;
  struct Case {
    std::string requested;
    std::vector<EnvEntry> env;
    std::optional<UserEntry> user;
    std::string result;
  };
  // Home is settled first, so an account home that isn't valid text fails the call even when the
  // requested directory exists. A usable HOME avoids that, as the account entry is then not
  // needed. An empty or invalid HOME falls through to the account, and with no account the result
  // is "/". The home returned isn't required to exist.
  std::vector<Case> cases = {
      {dir.path(), {}, UserEntry{"", "/pw/home"}, dir.path()},
      {"", {{"HOME", "/env/home"}}, UserEntry{"", "/pw/home"}, "/env/home"},
      {"/not/there", {{"HOME", "/env/home"}}, UserEntry{"", "/pw/home"}, "/env/home"},
      {"/not/there", {{"HOME", "/env/\xff"}}, UserEntry{"", "/pw/home"}, "/pw/home"},
      {"/not/there", {{"HOME", ""}}, UserEntry{"", "/pw/home"}, "/pw/home"},
      {"/not/there", {}, std::nullopt, "/"},
      {"/not/there", {}, UserEntry{"", "/pw/\xff"}, "failed to resolve home dir"},
      {dir.path(), {}, UserEntry{"", "/pw/\xff"}, "failed to resolve home dir"},
      {dir.path(), {{"HOME", "/env/home"}}, UserEntry{"", "/pw/\xff"}, dir.path()},
  };
  for (const Case& c : cases) {
    Result<std::string> cwd = working_directory(c.requested, c.env, context_with({}, c.user));
    EXPECT_EQ(cwd ? *cwd : cwd.error().to_string(), c.result) << c.requested;
  }
}

TEST(LaunchPlanTest, RelativeDirectoriesBecomeAbsolute) {
  TempDir dir;
  dir.make_dir("sub");
  LaunchContext context{{}, UserEntry{"", "home-rel"}, dir.path()};
  EXPECT_EQ(*working_directory("sub", {}, context), dir / "sub");
  EXPECT_EQ(*working_directory("missing", {}, context), dir / "home-rel");
  // An empty current directory matters only when a relative path has to be made absolute: "/"
  // still succeeds although the home is relative, while falling back to that home fails.
  context.current_dir.clear();
  EXPECT_EQ(working_directory("/", {}, context).value(), "/");
  EXPECT_EQ(working_directory("missing", {}, context).error().to_string(), "failed to resolve the current directory");
}

TEST(LaunchPlanTest, PlanCarriesArgumentZeroAsGivenAndTheResolvedPath) {
  TempDir dir;
  std::string tool = dir.write_file("bin/tool", "", 0755);
  CommandSpec spec;
  spec.program = "tool";
  spec.args = {"-x", ""};
  spec.cwd = dir.path();
  // The relative entry is searched from `spec.cwd`, yet the planned path comes out absolute.
  spec.env = {{"PATH", "bin"}};
  Result<LaunchPlan> plan = plan_launch(spec, context_with({"KEEP=1"}, std::nullopt));
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->path, tool);
  EXPECT_EQ(plan->argv, (std::vector<std::string>{"tool", "-x", ""}));
  EXPECT_EQ(plan->cwd, dir.path());
  // The order is fixed: inherited entries, then the filled-in SHELL, then those of the request.
  EXPECT_EQ(plan->env, (std::vector<std::string>{"KEEP=1", "SHELL=/bin/sh", "PATH=bin"}));
}

TEST(LaunchPlanTest, UnsetPathIsNamed) {
  // `nullopt` means PATH is unset, which has its own message, unlike a PATH that was searched
  // without a match.
  Result<std::string> path = resolve_program("tool", "/", std::nullopt);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(), "Unable to spawn tool because PATH is not set");
}

}  // namespace
}  // namespace brindlex
