/*
 * Works out in the parent what a child process will execute. plan_launch refuses input that cannot
 * be passed on, then settles the environment, the working directory and the program path in that
 * order, because each step feeds the next: HOME gives the fallback directory, and PATH and the
 * chosen directory decide where the program is looked up. An error ends the plan at the step that
 * found it. The process's own state is gathered beforehand by current_launch_context, so the
 * planning steps depend on their arguments and the file system.
 */
#include "pty/launch_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_system.h"
#include "base/strings.h"
#include "base/utf8.h"

extern char** environ;

namespace brindlex {

namespace {

constexpr std::string_view fallback_shell = "/bin/sh";

// The system's own words for an errno, without the number Error adds: the
// resolution texts quote it inside their own sentence.
std::string system_text(int errnum) {
  // The GNU strerror_r returns a pointer that may or may not lead into this buffer, so the return
  // value is what counts; it is copied into the string before the buffer goes away.
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

// Follows symbolic links, so a link to a directory counts as one. Where executable_error is asked
// too, this test comes first, because access also grants X_OK on a directory that may be searched.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 when executable, else the errno of the failed check.
int executable_error(const std::string& path) { return ::access(path.c_str(), X_OK) == 0 ? 0 : errno; }

int existence_error(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 ? 0 : errno; }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<void> check_carriable(const CommandSpec& spec) {
  if (spec.program.empty()) return fail("program is empty");
  if (has_nul(spec.program)) return fail("program contains a NUL byte");
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    if (has_nul(spec.args[i])) return fail(cat("argument ", i + 1, " contains a NUL byte"));
  }
  if (has_nul(spec.cwd)) return fail("working directory contains a NUL byte");
  for (const EnvEntry& entry : spec.env) {
    if (entry.name.empty()) return fail("environment variable name is empty");
    if (has_nul(entry.name)) return fail("environment variable name contains a NUL byte");
    // A name "A=B" with the value "c" would reach the child as A holding "B=c". An "=" in the
    // value is allowed, because the first one ends the name.
    if (entry.name.find('=') != std::string::npos) {
      return fail(cat("environment variable name ", entry.name, " contains '='"));
    }
    if (has_nul(entry.value)) return fail(cat("value of environment variable ", entry.name, " contains a NUL byte"));
  }
  return {};
}

// Replacing in place keeps one entry per name in a list built through this function, so a later
// setting wins and find_env's first match is the only one.
void set_env(std::vector<EnvEntry>& env, std::string_view name, std::string_view value) {
  for (EnvEntry& entry : env) {
    if (entry.name == name) {
      entry.value = value;
      return;
    }
  }
  env.push_back({std::string(name), std::string(value)});
}

std::string login_shell(const LaunchContext& context) {
  if (!context.user) return std::string(fallback_shell);
  const std::string& shell = context.user->shell;
  bool usable = !shell.empty() && is_valid_utf8(shell) && !is_directory(shell) && executable_error(shell) == 0;
  return usable ? shell : std::string(fallback_shell);
}

Result<std::string> home_directory(const std::vector<EnvEntry>& env, const LaunchContext& context) {
  // An empty HOME names no directory; it falls through like a missing one.
  std::optional<std::string_view> home = find_env(env, "HOME");
  // A HOME that is not UTF-8 falls through to the password entry, whereas a password entry that is
  // not UTF-8 is an error. Whether the directory exists is not tested here.
  if (home && !home->empty() && is_valid_utf8(*home)) return std::string(*home);
  if (!context.user || context.user->home.empty()) return std::string("/");
  if (!is_valid_utf8(context.user->home)) return fail("failed to resolve home dir");
  return context.user->home;
}

std::string absolute(std::string_view path, const LaunchContext& context) {
  return context.current_dir.empty() ? std::string(path) : join_path(context.current_dir, path);
}

Result<std::string> check_program_path(std::string_view program, const std::string& path) {
  if (is_directory(path)) return fail(cat("Unable to spawn ", program, " because it is a directory"));
  // Existence is asked only after this check fails, to tell a missing file from one without
  // execute permission. The first errno is kept because the message for the second case quotes it.
  int not_executable = executable_error(path);
  if (not_executable == 0) return path;
  if (int missing = existence_error(path); missing != 0) {
    return fail(
        cat("Unable to spawn ", program, " because it doesn't exist on the filesystem (", system_text(missing), ")"));
  }
  return fail(cat("Unable to spawn ", program, " because it is not executable (", system_text(not_executable), ")"));
}

Result<std::string> search_path(std::string_view program, std::string_view cwd, std::string_view path) {
  std::string reasons;
  std::size_t start = 0;
  for (;;) {
    // With "/x:/y" the first pass takes "/x" and moves start to 3; the second finds no colon,
    // tries "/y" and stops. An empty segment, or a wholly empty PATH, is not skipped: its
    // candidate is built from cwd with an empty directory part.
    std::size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string candidate = join_path(join_path(cwd, dir), program);
    if (is_directory(candidate)) {
      reasons += cat(candidate, " exists but is a directory; ");
    } else if (executable_error(candidate) == 0) {
      return candidate;
    } else if (existence_error(candidate) == 0) {
      reasons += cat(candidate, " exists but is not executable; ");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fail(cat("Unable to spawn ", program, " because ", reasons, "No viable candidates found in PATH ", path));
}

std::vector<std::string> joined_entries(const std::vector<EnvEntry>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const EnvEntry& entry : env) out.push_back(cat(entry.name, '=', entry.value));
  return out;
}

std::string current_dir() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // The buffer doubles from 4096 up to 65536 bytes. ERANGE at that last size, or another error
    // at any size, gives an empty string, the context's mark for an unknown directory.
    if (errno != ERANGE || buffer.size() >= (1 << 16)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

// The view borrows from the entry's value, so it holds only while `env` is alive and that entry is
// unchanged.
std::optional<std::string_view> find_env(const std::vector<EnvEntry>& env, std::string_view name) {
  for (const EnvEntry& entry : env) {
    if (entry.name == name) return std::string_view(entry.value);
  }
  return std::nullopt;
}

LaunchContext current_launch_context() {
  LaunchContext context;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) context.environment.emplace_back(*entry);
  context.user = real_user_entry();
  context.current_dir = current_dir();
  return context;
}

std::vector<EnvEntry> child_environment(const CommandSpec& spec, const LaunchContext& context) {
  std::vector<EnvEntry> env;
  for (std::string_view entry : context.environment) {
    std::size_t eq = entry.find('=');
    // An entry without a name or without "=" cannot be passed on as one.
    if (eq == 0 || eq == std::string_view::npos) continue;
    set_env(env, entry.substr(0, eq), entry.substr(eq + 1));
  }
  // SHELL is filled in before the command's own entries so that a SHELL given there still wins.
  // One that is present but empty counts as set and is left alone.
  if (!find_env(env, "SHELL")) set_env(env, "SHELL", login_shell(context));
  for (const EnvEntry& entry : spec.env) set_env(env, entry.name, entry.value);
  return env;
}

Result<std::string> working_directory(std::string_view requested, const std::vector<EnvEntry>& env,
                                      const LaunchContext& context) {
  ASSIGN_OR_RETURN(std::string home, home_directory(env, context));
  // The home directory has been resolved by now even when the requested one is usable, so a
  // failure to resolve it fails the launch either way.
  std::string chosen = !requested.empty() && is_directory(absolute(requested, context)) ? std::string(requested) : home;
  std::string full = absolute(chosen, context);
  // A relative directory would be read against another one once the child
  // has changed into it.
  if (full.empty() || full.front() != '/') return fail("failed to resolve the current directory");
  return full;
}

Result<std::string> resolve_program(std::string_view program, std::string_view cwd,
                                    std::optional<std::string_view> path) {
  // A slash anywhere rules out the search: "./run" and "bin/run" are taken from cwd, while "run"
  // goes through PATH.
  if (program.find('/') != std::string_view::npos) return check_program_path(program, join_path(cwd, program));
  if (!path) return fail(cat("Unable to spawn ", program, " because PATH is not set"));
  return search_path(program, cwd, *path);
}

Result<LaunchPlan> plan_launch(const CommandSpec& spec, const LaunchContext& context) {
  RETURN_IF_ERROR(check_carriable(spec));
  std::vector<EnvEntry> env = child_environment(spec, context);
  ASSIGN_OR_RETURN(std::string cwd, working_directory(spec.cwd, env, context));
  // PATH comes from the child's environment, so one set in the command governs the search. The
  // view passed here points into env, which must stay unchanged until the call returns.
  ASSIGN_OR_RETURN(std::string path, resolve_program(spec.program, cwd, find_env(env, "PATH")));
  LaunchPlan plan;
  plan.path = std::move(path);
  // Argument 0 stays as the caller wrote it, such as "ls", while plan.path holds the file that was
  // found for it.
  plan.argv.push_back(spec.program);
  plan.argv.insert(plan.argv.end(), spec.args.begin(), spec.args.end());
  plan.env = joined_entries(env);
  plan.cwd = std::move(cwd);
  return plan;
}

}  // namespace brindlex
