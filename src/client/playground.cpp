/*
 * Runs an interactive prompt on a daemon that the caller hands over together with its ownership.
 * Each line from standard input loses its trailing white space, is cut into a command word and the
 * rest, and is dispatched to one method of Playground, which sends requests through the shared
 * handle and prints the outcome. Commands without an id act on the active terminal, which the
 * class remembers between lines. An error from a command ends the loop, and run_playground
 * releases the daemon on that way out as well as after `quit` or the end of input.
 */
#include "client/playground.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "client/commands.h"
#include "client/decimal.h"
#include "client/playground_output.h"
#include "client/shell_words.h"
#include "client/std_streams.h"

namespace brindlex {

namespace {

constexpr std::string_view no_active_terminal = "no active terminal; use `new` or `use ID`";

// --- reading and cutting lines

// Standard input line by line through one buffer, so nothing read past a
// line feed is lost.
class LineReader {
 public:
  // The next line with its line feed, or what is left before the end of
  // input; none once the input has ended.
  Result<std::optional<std::string>> next_line() {
    for (;;) {
      // A complete line is served from the buffer before any read, so several lines that arrive in
      // one chunk come out one by one.
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) return take(end + 1);
      // Once the input has ended, a last line without line feed is handed out once; the next call
      // finds the buffer empty and returns none.
      if (ended_) return buffer_.empty() ? std::optional<std::string>() : take(buffer_.size());
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      if (got == 0) ended_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  Result<std::optional<std::string>> take(std::size_t length) {
    std::string line = buffer_.substr(0, length);
    buffer_.erase(0, length);
    // The check waits for the whole line because a read may end in the middle of a multi-byte
    // character.
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }

  std::string buffer_;
  // Remembered so that standard input is not read again after its end; a terminal could deliver
  // more after Ctrl-D.
  bool ended_ = false;
};

// The length of the white-space character at `at` of valid UTF-8 text, or
// 0 when another character stands there.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const std::optional<Utf8Char> ch = decode_utf8(text.substr(at));
  return ch && is_unicode_white_space(ch->code_point) ? ch->length : 0;
}

// Steps of at least one byte keep the scanning loops moving even where nothing decodes.
std::size_t char_length_at(std::string_view text, std::size_t at) {
  const std::optional<Utf8Char> ch = decode_utf8(text.substr(at));
  return ch ? ch->length : 1;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t blank = white_space_at(text, at);
    at += blank != 0 ? blank : char_length_at(text, at);
    // Marks the byte after the last character that is not white space, so blanks inside the text
    // stay. A line of blanks leaves 0 and gives an empty view.
    if (blank == 0) end = at;
  }
  return text.substr(0, end);
}

// The command word and everything after the one white-space character
// that ends it.
struct CommandWords {
  std::string_view word;
  std::string_view rest;
};

// Only one white-space character is dropped, so `send` keeps further ones: "send  hi" with two
// spaces gives the word "send" and the rest " hi". Both views point into `line`, which must
// outlive them.
CommandWords split_command(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); at += char_length_at(line, at)) {
    if (const std::size_t blank = white_space_at(line, at); blank != 0) {
      return {line.substr(0, at), line.substr(at + blank)};
    }
  }
  return {line, {}};
}

// The words of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at <= text.size();) {
    // The end of the text counts as a blank, which closes a word that reaches up to it. For "7 20"
    // the blank at 1 yields "7" and the end at 4 yields "20".
    const std::size_t blank = at == text.size() ? 1 : white_space_at(text, at);
    if (blank != 0 && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (blank == 0 && start == std::string_view::npos) {
      start = at;
    }
    at += blank != 0 ? blank : char_length_at(text, at);
  }
  return words;
}

// --- what terminals are made of

Result<std::string> current_dir() {
  // The overload with an error code does not throw for a failed lookup, such as a directory that
  // was removed; the failure becomes an ordinary error.
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return fail(Error::from_errno(error.value()));
  return dir.string();
}

// The title of a program: its last path component when that is a normal
// UTF-8 name.
std::optional<std::string> file_name(std::string_view path) {
  std::optional<LastComponent> parts = split_last_component(path);
  if (!parts || !is_valid_utf8(parts->name)) return std::nullopt;
  return std::move(parts->name);
}

// A terminal of the playground's size in the current directory, grouped
// under `group_prefix`{cwd}.
Result<requests::Create> playground_terminal(std::string program, std::vector<std::string> args, std::string title,
                                             std::string_view group_prefix) {
  ASSIGN_OR_RETURN(std::string cwd, current_dir());
  // Built before `cwd` is moved into the request below. The request keeps the path as it is, while
  // the group id gets its utf8_lossy form; "/tmp" under "local:" gives "local:/tmp".
  std::string group_id = cat(group_prefix, utf8_lossy(cwd));
  // The values are matched to the members by position, so this list must follow the order in
  // requests::Create.
  return requests::Create{std::move(program), std::move(args),     std::move(cwd),
                          std::move(title),   std::move(group_id), {},
                          playground_cols,    playground_rows};
}

// --- the playground

// The terminal that a command with an optional id acts on: the one `word`
// names when there is one, read by `parse`, else the active terminal; with
// neither, `no_active` is the error.
Result<std::uint64_t> id_or_active(std::optional<std::string_view> word,
                                   Result<std::uint64_t> (*parse)(std::string_view),
                                   std::optional<std::uint64_t> active, std::string_view no_active) {
  // A word that is present but does not parse is an error; it does not fall back to the active
  // terminal.
  if (word) return parse(*word);
  if (!active) return fail(std::string(no_active));
  return *active;
}

void sleep_ms(std::uint64_t ms) {
  constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  using Rep = std::chrono::milliseconds::rep;
  // Without the limit, a number above the signed maximum would turn negative in the cast and the
  // sleep would end at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<Rep>(std::min(ms, longest))));
}

// Holds the state that lasts from line to line: the daemon's handle, the active terminal and the
// input read ahead. run must come before release, since its requests need the daemon.
class Playground {
 public:
  explicit Playground(ServiceHandle handle) : handle_(std::move(handle)) {}

  Result<void> run() {
    ASSIGN_OR_RETURN(std::vector<TerminalInfo> terminals, client_list(handle_));
    // A handle whose daemon already has terminals starts on the first one listed; otherwise the
    // prompt shows no id until a command sets one.
    if (!terminals.empty()) active_ = terminals.front().id;
    RETURN_IF_ERROR(print_banner());
    for (;;) {
      RETURN_IF_ERROR(write_stdout(prompt()));
      ASSIGN_OR_RETURN(std::optional<std::string> line, input_.next_line());
      // The end of input leaves like `quit`, with a line feed so that what follows does not start
      // behind the prompt.
      if (!line) return write_stdout("\n");
      // The views cut from here on point into `line`, which lives until this round of the loop
      // ends.
      const std::string_view trimmed = trim_end_white_space(*line);
      if (trimmed.empty()) continue;
      const CommandWords command = split_command(trimmed);
      ASSIGN_OR_RETURN(Next next, run_command(command.word, command.rest));
      if (next == Next::Quit) return {};
    }
  }

  // Closes the owner connection and waits until the daemon has exited.
  void release() { release_owned_daemon(handle_); }

 private:
  enum class Next { Continue, Quit };

  Result<void> print_banner() const {
    RETURN_IF_ERROR(write_stdout(cat("\n  brindlex-pty playground\n", "  owning service pid=", handle_.registration.pid,
                                     " · `quit` stops all terminals\n\n")));
    return print_playground_help();
  }

  // With terminal 3 active the prompt reads "pty:3> ", without one "pty> ", after an empty line's
  // feed in both cases.
  std::string prompt() const { return cat("\npty", active_ ? cat(":", *active_) : std::string(), "> "); }

  Result<Next> run_command(std::string_view word, std::string_view rest) {
    if (word == "quit" || word == "exit") return Next::Quit;
    RETURN_IF_ERROR(run_action(word, rest));
    return Next::Continue;
  }

  // Words are matched exactly and with regard to case. An unknown word is only reported and the
  // loop goes on, whereas an error returned from a command ends the playground.
  Result<void> run_action(std::string_view word, std::string_view rest) {
    if (word == "new") return new_terminal(rest);
    if (word == "list") return print_terminal_list(handle_);
    if (word == "use") return use_terminal(rest);
    if (word == "run") return run_line(rest);
    if (word == "send") return send_text(rest);
    if (word == "screen") return show_screen(rest);
    if (word == "replay") return show_replay(rest);
    if (word == "resize") return resize_active(rest);
    if (word == "wait") return wait_and_show(rest);
    if (word == "kill") return kill_terminal(rest);
    if (word == "demo") return run_demo();
    if (word == "help") return print_playground_help();
    return write_stdout(cat("unknown command ", word, "; type `help`\n"));
  }

  Result<std::uint64_t> require_active() const {
    if (!active_) return fail(std::string(no_active_terminal));
    return *active_;
  }

  Result<void> show_snapshot_of(std::uint64_t id) const {
    ASSIGN_OR_RETURN(ScreenSnapshot snapshot, client_snapshot(handle_, id));
    return print_screen(snapshot);
  }

  Result<void> new_terminal(std::string_view rest) {
    ASSIGN_OR_RETURN(std::vector<std::string> words, split_shell_words(rest));
    // Without words the user's shell is started. Otherwise the first word is both program and
    // title: "ls -la" gives the program "ls", the argument "-la" and the title "ls".
    Result<requests::Create> create = [&]() -> Result<requests::Create> {
      if (words.empty()) return default_shell_spec();
      std::string program = words.front();
      std::vector<std::string> args(words.begin() + 1, words.end());
      return playground_terminal(program, std::move(args), program, "playground:");
    }();
    if (!create) return fail(std::move(create.error()));
    ASSIGN_OR_RETURN(TerminalInfo created, client_create(handle_, *create));
    // Set as soon as the terminal exists, so the commands that follow act on it.
    active_ = created.id;
    return write_stdout(cat("created terminal ", created.id, " (pid ", debug_optional_number(created.pid), ")\n"));
  }

  Result<void> use_terminal(std::string_view rest) {
    ASSIGN_OR_RETURN(std::uint64_t id, parse_terminal_id(rest));
    // Only to prove that the terminal exists.
    RETURN_IF_ERROR(client_snapshot(handle_, id));
    // Reached only after the snapshot succeeded; a refused id leaves the previous terminal active.
    active_ = id;
    return write_stdout(cat("active terminal is now ", id, "\n"));
  }

  Result<void> run_line(std::string_view rest) {
    ASSIGN_OR_RETURN(std::uint64_t id, require_active());
    // The line ends in a carriage return, which is what the Enter key sends to a terminal, not in
    // a line feed.
    RETURN_IF_ERROR(client_write(handle_, id, std::nullopt, cat(rest, '\r')));
    // The write does not wait for the program's reaction, so this pause gives it time to print.
    // Slower output is missing from the screen shown and can be fetched later with `screen` or
    // `wait`.
    std::this_thread::sleep_for(run_settle);
    return show_snapshot_of(id);
  }

  // Sends the text without a carriage return, so a shell does not run it yet, and shows no screen.
  Result<void> send_text(std::string_view rest) {
    ASSIGN_OR_RETURN(std::uint64_t id, require_active());
    return client_write(handle_, id, std::nullopt, rest);
  }

  Result<void> show_screen(std::string_view rest) {
    ASSIGN_OR_RETURN(std::uint64_t id, terminal_id_or_active(rest, active_));
    return show_snapshot_of(id);
  }

  Result<void> show_replay(std::string_view rest) {
    const std::vector<std::string_view> words = split_white_space(rest);
    // Unlike `screen` and `kill`, the id is the first word as a bare number,
    // and its absence has a message of its own.
    ASSIGN_OR_RETURN(std::uint64_t id, id_or_active(words.empty() ? std::nullopt : std::optional(words[0]),
                                                    parse_decimal<std::uint64_t>, active_, "no active terminal"));
    // The offset can only be the second word: "replay 7 20" reads terminal 7 from offset 20, while
    // "replay 20" reads terminal 20 from offset 0.
    std::uint64_t offset = 0;
    if (words.size() >= 2) {
      ASSIGN_OR_RETURN(offset, parse_decimal<std::uint64_t>(words[1]));
    }
    ASSIGN_OR_RETURN(ReplayChunk chunk, client_replay(handle_, id, offset));
    return print_replay(chunk);
  }

  Result<void> resize_active(std::string_view rest) {
    const std::vector<std::string_view> words = split_white_space(rest);
    constexpr std::string_view usage = "usage: resize COLS ROWS";
    if (words.empty()) return fail(std::string(usage));
    // Columns are parsed before the second word is looked for, so "resize x" reports an invalid
    // digit and "resize 80" the usage. A value above 65535 is refused as too large.
    ASSIGN_OR_RETURN(std::uint16_t cols, parse_decimal<std::uint16_t>(words[0]));
    if (words.size() < 2) return fail(std::string(usage));
    ASSIGN_OR_RETURN(std::uint16_t rows, parse_decimal<std::uint16_t>(words[1]));
    ASSIGN_OR_RETURN(std::uint64_t id, require_active());
    RETURN_IF_ERROR(client_resize(handle_, id, cols, rows));
    return write_stdout(cat("resized to ", cols, "x", rows, "\n"));
  }

  Result<void> wait_and_show(std::string_view rest) {
    const std::string_view text = trim_white_space(rest);
    std::uint64_t ms = default_wait_ms;
    if (!text.empty()) {
      ASSIGN_OR_RETURN(ms, parse_decimal<std::uint64_t>(text));
    }
    sleep_ms(ms);
    // Without an active terminal `wait` is just a pause and succeeds, unlike `run` and `send`,
    // which fail.
    if (!active_) return {};
    return show_snapshot_of(*active_);
  }

  Result<void> kill_terminal(std::string_view rest) {
    ASSIGN_OR_RETURN(std::uint64_t id, terminal_id_or_active(rest, active_));
    RETURN_IF_ERROR(client_terminate(handle_, id));
    // Only the loss of the active terminal moves the choice, to the first terminal listed after
    // the termination or to none. Killing another one leaves it alone.
    if (active_ == id) {
      ASSIGN_OR_RETURN(std::vector<TerminalInfo> terminals, client_list(handle_));
      active_ = terminals.empty() ? std::nullopt : std::optional<std::uint64_t>(terminals.front().id);
    }
    return write_stdout(cat("terminated terminal ", id, "\n"));
  }

  // This executable's query fixture inside a daemon terminal: the screen
  // shown holds its verdict on the emulator's answer to the status query.
  Result<void> run_demo() {
    ASSIGN_OR_RETURN(std::string program, own_executable_path());
    ASSIGN_OR_RETURN(requests::Create create,
                     playground_terminal(utf8_lossy(program), {"fixture"}, "query-fixture", "playground:"));
    ASSIGN_OR_RETURN(TerminalInfo created, client_create(handle_, create));
    // Gives the fixture time to ask its query and print the verdict before the screen is taken.
    std::this_thread::sleep_for(demo_settle);
    ASSIGN_OR_RETURN(ScreenSnapshot snapshot, client_snapshot(handle_, created.id));
    // Follows the snapshot, so a failed snapshot leaves the earlier choice in place.
    active_ = created.id;
    return print_screen(snapshot);
  }

  ServiceHandle handle_;
  // Set at the start and by `new`, `use`, `kill` and `demo` only; a terminal that exits by itself
  // does not clear it.
  std::optional<std::uint64_t> active_;
  LineReader input_;
};

}  // namespace

Result<requests::Create> default_shell_spec() {
  const char* shell = ::getenv("SHELL");
  // A SHELL that is unset or not valid UTF-8 is replaced by /bin/sh.
  std::string program = shell != nullptr && is_valid_utf8(shell) ? std::string(shell) : std::string("/bin/sh");
  std::string title = file_name(program).value_or("shell");
  return playground_terminal(std::move(program), {}, std::move(title), "local:");
}

Result<std::uint64_t> terminal_id_or_active(std::string_view text, std::optional<std::uint64_t> active_terminal) {
  // Text of nothing but white space counts as no id. Otherwise the text is passed on untrimmed,
  // since parse_terminal_id trims it itself.
  const bool given = !trim_white_space(text).empty();
  return id_or_active(given ? std::optional(text) : std::nullopt, parse_terminal_id, active_terminal,
                      no_active_terminal);
}

Result<void> run_playground(ServiceHandle handle) {
  Playground playground(std::move(handle));
  Result<void> outcome = playground.run();
  // Runs whether the loop succeeded or failed, and the outcome is kept meanwhile. The destruction
  // of the handle afterwards finds no owner left to release.
  playground.release();
  return outcome;
}

}  // namespace brindlex
