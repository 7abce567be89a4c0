// Helpers for the pseudo-terminal tests, also used by the suites of the
// daemon's files: a child started on a fresh pseudo-terminal, reading its
// output with a deadline, temporary directories and environment variables
// restored at the end of a test. A RunningCommand kills and reaps its child
// when it goes.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "pty/command.h"
#include "pty/pty_pair.h"

namespace brindlex::testing {

inline constexpr auto read_deadline = std::chrono::seconds(10);

inline CommandSpec shell_command(std::string script) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

struct RunningCommand {
  MasterPty master;
  PtyReader reader;
  Child child;
  ChildKiller killer;
  std::string output;

  RunningCommand() = default;
  RunningCommand(RunningCommand&&) = default;
  ~RunningCommand() {
    if (killer.pid() > 0) {
      (void)killer.kill();
      (void)child.wait();
    }
  }

  // Appends what the child writes until `needle` shows up, the terminal
  // closes or the deadline passes; whether `needle` showed up.
  bool read_until(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + read_deadline;
    while (output.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Everything until the terminal closes (EIO once the child is gone).
  std::string read_to_end() {
    auto deadline = std::chrono::steady_clock::now() + read_deadline;
    while (read_some(deadline)) {
    }
    return output;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{reader.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    Result<std::size_t> n = reader.read(buffer);
    if (!n || *n == 0) return false;
    output.append(buffer, *n);
    return true;
  }
};

// Opens a pair, starts `spec` on it and releases the slave, as the service
// does. Failures come back as the spawn's error.
inline Result<RunningCommand> start_command(const CommandSpec& spec, PtySize size = {24, 80}) {
  Result<PtyPair> pair = open_pty(size);
  if (!pair) return fail(std::move(pair.error()));
  Result<Child> child = spawn_command(pair->slave, spec);
  if (!child) return fail(std::move(child.error()));
  pair->slave.release();
  RunningCommand running;
  Result<PtyReader> reader = pair->master.clone_reader();
  if (!reader) return fail(std::move(reader.error()));
  running.reader = std::move(*reader);
  running.master = std::move(pair->master);
  running.killer = child->killer();
  running.child = std::move(*child);
  return running;
}

// Starts `script` in sh and waits until it has printed "ready", after which
// it is doing what the script says next.
inline Result<RunningCommand> start_ready(std::string script) {
  Result<RunningCommand> run = start_command(shell_command(std::move(script)));
  if (run && !run->read_until("ready\r\n")) return fail("the script never printed ready: " + run->output);
  return run;
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindlex-pty-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  std::string write_file(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string make_dir(std::string_view name) const {
    std::string dir = *this / name;
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::string path_;
};

// Restores an environment variable of this process when the test ends.
// Tests of one program run in one thread, so no other test sees the change.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = ::getenv(name)) saved_ = value;
  }
  // Saves the variable, then sets it to `value` or, for none, unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace brindlex::testing
