// The playground's pieces that need no daemon: the terminal a command acts
// on, and the shell terminal of a bare `new`.
#include "client/playground.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace brindlex {
namespace {

using testing::ScopedEnv;

// Runs two functions through tables of inputs and expected results. Turning an ID or its error
// into one string lets a single table hold successes and failures alike; the shell specification
// is compared as a whole struct, so every field counts.
std::string outcome_of(const Result<std::uint64_t>& id) { return id ? std::to_string(*id) : id.error().to_string(); }

TEST(TerminalIdOrActiveTest, TakesTheGivenIdElseTheActiveTerminal) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> active;
    std::string outcome;
  };
  // Only blank text falls back to the active terminal, and blank includes Unicode space such as
  // U+2003 (e2 80 83). Bad text is an error even when a terminal is active. The last number is
  // 2^64, one more than the ID type holds.
  const Case cases[] = {
      {"", 7, "7"},
      {" \t ", 7, "7"},
      {" 12 ", 7, "12"},
      {"+12", std::nullopt, "12"},
      {"", std::nullopt, "no active terminal; use `new` or `use ID`"},
      {"\xe2\x80\x83", std::nullopt, "no active terminal; use `new` or `use ID`"},
      {"abc", 7, "expected terminal ID: invalid digit found in string"},
      {"1 2", 7, "expected terminal ID: invalid digit found in string"},
      {"18446744073709551616", 7, "expected terminal ID: number too large to fit in target type"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(terminal_id_or_active(c.text, c.active)), c.outcome) << c.text;
}

TEST(DefaultShellSpecTest, RunsTheUsersShellTitledByItsName) {
  const std::string cwd = std::filesystem::current_path().string();
  // The title is the last path component, ignoring a trailing "/" or "/.", and "shell" where there
  // is none. An unset or non-UTF-8 SHELL gives /bin/sh, but an empty one is kept as the program.
  const std::pair<std::optional<std::string>, std::pair<std::string, std::string>> cases[] = {
      {"/bin/bash", {"/bin/bash", "bash"}},
      {"zsh", {"zsh", "zsh"}},
      {"/usr/local/bin/fish/", {"/usr/local/bin/fish/", "fish"}},
      {"/bin/sh/.", {"/bin/sh/.", "sh"}},
      {std::nullopt, {"/bin/sh", "sh"}},
      {"", {"", "shell"}},
      {"/", {"/", "shell"}},
      {"/bin/..", {"/bin/..", "shell"}},
      {"/bin/\xff", {"/bin/sh", "sh"}},
  };
  for (const auto& [shell, program_and_title] : cases) {
    // A nullopt row stands for SHELL being unset, which differs from the empty string.
    ScopedEnv env("SHELL", shell);
    Result<requests::Create> spec = default_shell_spec();
    ASSERT_TRUE(spec) << spec.error().to_string();
    EXPECT_EQ(*spec, (requests::Create{
                         program_and_title.first, {}, cwd, program_and_title.second, "local:" + cwd, {}, 100, 30}))
        << shell.value_or("(unset)");
  }
}

}  // namespace
}  // namespace brindlex
