// The launch plan of a command: everything spawn_command's child needs,
// worked out in the parent before the clone (the child shares the daemon's
// memory and makes raw system calls only).
//
// plan_launch is pure over a LaunchContext plus the file system checks the
// rules need (is it a directory, is it executable), so tests can give it a
// made-up environment and password entry. Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/user_entry.h"
#include "pty/command.h"

namespace brindlex {

struct LaunchContext {
  std::vector<std::string> environment;  // the daemon's "NAME=VALUE" entries
  std::optional<UserEntry> user;         // none: the user has no entry
  std::string current_dir;               // absolute; empty when unknown
};

// This process's environment, the entry of getuid() and getcwd().
LaunchContext current_launch_context();

struct LaunchPlan {
  std::string path;               // what execve runs
  std::vector<std::string> argv;  // program as given, then the arguments
  std::vector<std::string> env;   // "NAME=VALUE", the child's whole set
  std::string cwd;                // absolute
};

Result<LaunchPlan> plan_launch(const CommandSpec& spec, const LaunchContext& context);

// The steps of plan_launch.

// The daemon's entries, SHELL filled in when missing, then `spec.env`.
std::vector<EnvEntry> child_environment(const CommandSpec& spec, const LaunchContext& context);
std::optional<std::string_view> find_env(const std::vector<EnvEntry>& env, std::string_view name);
// The home directory (HOME, else the password database, else "/"), then
// `requested` when it names an existing directory.
Result<std::string> working_directory(std::string_view requested, const std::vector<EnvEntry>& env,
                                      const LaunchContext& context);
// What execve runs for `program`: itself when it has a directory part
// (relative ones taken from `cwd`), else the first usable PATH candidate.
Result<std::string> resolve_program(std::string_view program, std::string_view cwd,
                                    std::optional<std::string_view> path);

}  // namespace brindlex
