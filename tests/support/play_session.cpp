/*
 * Talks to a playground process by writing a line and reading until a prompt stands at the end of
 * the new output. The prompt is the only sign that a command has finished, so start waits for the
 * first one before it hands out the session, and commands must follow one another.
 */
#include "support/play_session.h"

#include <memory>
#include <regex>

#include "base/strings.h"

namespace brindlex::testing {

namespace {

// The prompt at the very end of the output: "\npty> " or "\npty:ID> ".
std::optional<std::size_t> prompt_at_end(std::string_view output) {
  static const std::regex prompt(R"(\npty(:[0-9]+)?> $)");
  // Takes the last candidate and requires the rest to be a prompt and nothing more: "ok\npty:3> "
  // gives 2, while text after the prompt gives none.
  const std::size_t start = output.rfind("\npty");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string tail(output.substr(start));
  if (!std::regex_match(tail, prompt)) return std::nullopt;
  return start;
}

}  // namespace

Result<PlaySession> PlaySession::start(const std::vector<std::string>& env) {
  auto dir = std::make_unique<TempDir>();
  ProgramOptions options;
  options.args = {"play", "--name", "play", "--runtime-dir", dir->path()};
  options.env = {"BRINDLEX_PTY_SOCKET_DIR=" + *dir / "sockets"};
  // Changes are applied in order, so a caller's entry replaces the session's own of the same name.
  options.env.insert(options.env.end(), env.begin(), env.end());
  Result<BackgroundProcess> process = BackgroundProcess::start(brindlex_pty_executable(), options, Streams::Pipes);
  if (!process) return fail(std::move(process.error()));
  PlaySession session(std::move(dir), std::move(*process));
  if (!session.read_to_prompt(0)) {
    return fail(cat("no first prompt; output: ", session.process_.output(), " error: ", session.process_.error()));
  }
  return Result<PlaySession>(std::move(session));
}

std::optional<std::string> PlaySession::read_to_prompt(std::size_t from) {
  std::optional<std::size_t> prompt;
  process_.wait_for_output([&](const std::string& output) {
    // Looks only past from, so the previous prompt cannot end the wait. The position found is
    // relative to from.
    prompt = output.size() > from ? prompt_at_end(std::string_view(output).substr(from)) : std::nullopt;
    return prompt.has_value();
  });
  if (!prompt) return std::nullopt;
  const std::string_view printed = std::string_view(process_.output()).substr(from);
  prompt_ = std::string(printed.substr(*prompt));
  return std::string(printed.substr(0, *prompt));
}

std::optional<std::string> PlaySession::command(std::string_view line) {
  // Taken before the write, because write_input may already read part of the answer while it
  // waits.
  const std::size_t from = process_.output().size();
  if (!process_.write_input(cat(line, "\n"))) return std::nullopt;
  return read_to_prompt(from);
}

std::optional<std::string> PlaySession::repeat_until(std::string_view line, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + process_deadline;
  // Checked between commands only, so a command under way is not cut short by it.
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> shown = command(line);
    if (!shown) return std::nullopt;
    if (shown->find(needle) != std::string::npos) return shown;
  }
  return std::nullopt;
}

ProgramRun PlaySession::run(std::vector<std::string> command) const {
  ProgramOptions options;
  options.args = std::move(command);
  const std::vector<std::string> names = this->options();
  options.args.insert(options.args.end(), names.begin(), names.end());
  options.env = env();
  return run_program(brindlex_pty_executable(), options);
}

}  // namespace brindlex::testing
