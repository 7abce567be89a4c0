/*
 * Talks to a daemon that already runs and turns its answers into text lines or a raw byte stream.
 * The functions that take a runtime directory first get a ServiceHandle from verify_service, then
 * send their requests through it and hand the first error back; print_terminal_list works on a
 * handle its caller already holds. Nothing is kept between calls. watch_terminal loops over
 * show_stream_message until that returns Done, and stop_service loops over daemon_gone until it is
 * true or the deadline passes.
 */
#include "client/commands.h"

#include <unistd.h>

#include <array>
#include <thread>
#include <utility>
#include <variant>

#include "base/debug_text.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "client/std_streams.h"
#include "protocol/message_frames.h"
#include "runtime/registration_file.h"

namespace brindlex {

namespace {

// What one message of the watch stream asks of the loop.
enum class WatchStep { Continue, Done };

// Terminal bytes go to standard output and event lines to standard error, so redirected output
// holds only what the terminal wrote.
Result<WatchStep> show_stream_message(const StreamMessage& message) {
  if (const auto* output = std::get_if<OutputFrame>(&message)) {
    RETURN_IF_ERROR(write_stdout(output->data));
    return WatchStep::Continue;
  }
  const Response& response = std::get<Response>(message);
  if (const auto* resized = std::get_if<responses::Resized>(&response)) {
    RETURN_IF_ERROR(write_stderr(cat("\nterminal resized: ", resized->cols, "x", resized->rows, "\n")));
    return WatchStep::Continue;
  }
  // The exit ends the watch as a success whatever the exit code is; the code is only printed.
  if (const auto* exited = std::get_if<responses::Exited>(&response)) {
    RETURN_IF_ERROR(write_stderr(cat("\nterminal exited: ", debug_optional_number(exited->exit_code), "\n")));
    return WatchStep::Done;
  }
  // These events print nothing, but they need this branch: a response that no branch names ends
  // the watch with an error.
  if (std::holds_alternative<responses::ControllerChanged>(response) ||
      std::holds_alternative<responses::TitleChanged>(response) ||
      std::holds_alternative<responses::ForegroundProcessChanged>(response)) {
    return WatchStep::Continue;
  }
  if (const auto* refused = std::get_if<responses::Error>(&response)) return fail(refused->message);
  return fail(cat("unexpected stream response: ", debug_response(response)));
}

// Whether the daemon that `registration` named has gone for good: it does
// not answer, and it has removed its registration (the last step of its
// clean-up but the lock and the directory) or its process no longer exists.
bool daemon_gone(const std::string& runtime_dir, const Registration& registration) {
  if (verify_service(runtime_dir)) return false;
  Result<Registration> now = read_registration(runtime_dir);
  // A failed read counts as a removed registration, and another instance id means that a successor
  // has registered. The pid test covers a daemon that died and left its registration behind.
  return !now || now->instance_id != registration.instance_id || !pid_alive(registration.pid);
}

}  // namespace

Result<void> print_status(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(ServiceHandle handle, verify_service(runtime_dir));
  ASSIGN_OR_RETURN(std::vector<TerminalInfo> terminals, client_list(handle));
  const Registration& registration = handle.registration;
  return write_stdout(cat("brindlex-pty running: pid=", registration.pid, " instance=", registration.instance_id,
                          " terminals=", terminals.size(), "\n"));
}

std::string debug_optional_number(const std::optional<std::uint32_t>& number) {
  return debug_optional(number, [](std::uint32_t n) { return std::to_string(n); });
}

std::string terminal_list_line(const TerminalInfo& info) {
  return cat(info.id, "  pid=", debug_optional_number(info.pid), "  ", info.cols, "x", info.rows, "  ",
             debug_terminal_lifecycle(info.lifecycle), "  raw=", info.output_head, "..", info.output_tail, "  ",
             escape_controls(info.title));
}

Result<void> print_terminal_list(const ServiceHandle& handle) {
  ASSIGN_OR_RETURN(std::vector<TerminalInfo> terminals, client_list(handle));
  if (terminals.empty()) return write_stdout("no terminals; try `new`\n");
  // The lines are gathered first and written in one call.
  std::string lines;
  for (const TerminalInfo& info : terminals) lines += terminal_list_line(info) + "\n";
  return write_stdout(lines);
}

std::string watch_attachment_id(pid_t pid, std::uint64_t random) {
  std::array<std::uint8_t, 8> bytes{};
  // The highest byte comes first, so the digits read like the number itself: pid 42 and random 1
  // give watch-42-0000000000000001.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random >> (56 - 8 * i));
  return cat("watch-", pid, "-", lower_hex(bytes));
}

Result<void> watch_terminal(const std::string& runtime_dir, std::uint64_t id) {
  ASSIGN_OR_RETURN(ServiceHandle handle, verify_service(runtime_dir));
  ASSIGN_OR_RETURN(AttachedStream stream, client_subscribe(handle, id, 0, watch_attachment_id(::getpid(), random_u64()),
                                                           Role::Observer, false));
  // Whatever the daemon still keeps from offset 0, as it is.
  RETURN_IF_ERROR(write_stdout(stream.replay));
  for (;;) {
    ASSIGN_OR_RETURN(StreamMessage message, read_stream_message(stream.connection.get()));
    ASSIGN_OR_RETURN(WatchStep step, show_stream_message(message));
    if (step == WatchStep::Done) return {};
  }
}

Result<void> stop_service(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(ServiceHandle handle, verify_service(runtime_dir));
  const Registration& registration = handle.registration;
  ASSIGN_OR_RETURN(Response answer, round_trip_request(handle, requests::Shutdown{}));
  if (!std::holds_alternative<responses::Ok>(answer)) return fail(unexpected_response_error(answer));
  // The Ok answer does not show that the daemon has exited, hence the polling. With 5 s and a
  // pause of 25 ms there are at most 200 checks; the steady clock keeps changes of the system time
  // out of the limit.
  const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(cat("brindlex-pty pid=", registration.pid, " did not stop within 5s"));
    }
    if (daemon_gone(runtime_dir, registration)) {
      return write_stdout(cat("stopped brindlex-pty pid=", registration.pid, " (all terminals exited)\n"));
    }
    std::this_thread::sleep_for(stop_poll);
  }
}

}  // namespace brindlex
