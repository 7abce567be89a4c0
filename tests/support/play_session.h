// Test support: a `play` process of the built executable with runtime and
// socket directories of its own, driven one line at a time through its
// standard input, and the options that let other commands (status, list,
// watch, stop) reach the same daemon. One thread uses a PlaySession; the
// BackgroundProcess kills a playground still running when it goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brindlex::testing {

class PlaySession {
 public:
  // Starts `play --name play` and waits for its first prompt; `env` as in
  // ProgramOptions, after the session's own variables.
  static Result<PlaySession> start(const std::vector<std::string>& env = {});

  PlaySession(PlaySession&&) = default;

  // Sends `line` and a line feed; what the playground printed up to its
  // next prompt, the prompt left out. None when no prompt came (the
  // playground ended or the deadline passed).
  std::optional<std::string> command(std::string_view line);
  // Sends `line` again and again until what it prints holds `needle`
  // ("wait 20" until a screen shows a text); that output. None when the
  // deadline passes first.
  std::optional<std::string> repeat_until(std::string_view line, std::string_view needle);
  // The prompt the playground showed last: "\npty> " or "\npty:ID> ".
  const std::string& prompt() const { return prompt_; }

  BackgroundProcess& process() { return process_; }

  // Where the daemon lives, and the command-line options and environment
  // that name it.
  std::string runtime_dir() const { return *dir_ / "play"; }
  std::vector<std::string> options() const { return {"--name", "play", "--runtime-dir", dir_->path()}; }
  std::vector<std::string> env() const { return {"BRINDLEX_PTY_SOCKET_DIR=" + *dir_ / "sockets"}; }
  // The built executable with `command` and these options; to its end.
  ProgramRun run(std::vector<std::string> command) const;

 private:
  PlaySession(std::unique_ptr<TempDir> dir, BackgroundProcess process)
      : dir_(std::move(dir)), process_(std::move(process)) {}
  // Waits for a prompt after output offset `from`.
  std::optional<std::string> read_to_prompt(std::size_t from);

  std::unique_ptr<TempDir> dir_;  // a TempDir does not move
  BackgroundProcess process_;
  std::string prompt_;
};

}  // namespace brindlex::testing
