/*
 * Starts or finds a daemon and talks to it over its Unix socket. Spawning runs the executable,
 * polls for the registration the child writes, then claims it over a connection that stays open
 * inside OwnedDaemon; closing that connection ends the daemon. verify_service instead reads an
 * existing registration and pings it, giving a handle without an owner. Most requests go through
 * round_trip_request on a connection of their own, and expect_answer then narrows the response to
 * the expected kind. client_subscribe differs in handing its connection to the caller.
 */
#include "client/client.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "base/base64.h"
#include "base/file_system.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unix_socket.h"
#include "base/utf8.h"
#include "protocol/message_frames.h"
#include "runtime/registration_file.h"

// Passed to posix_spawn, so the daemon inherits the client's environment.
extern char** environ;

namespace brindlex {

namespace {

// --- the daemon process

// The runtime directory as its last component (the daemon's name) and its
// parent. Fails with "invalid runtime directory {path}" when the last
// component is not a normal UTF-8 name ("/", "..", ".", "").
Result<LastComponent> split_runtime_dir(const std::string& runtime_dir) {
  std::optional<LastComponent> parts = split_last_component(runtime_dir);
  // read_command_line refuses arguments that are not valid UTF-8, so a bad name is caught here
  // before a child is started with it.
  if (!parts || !is_valid_utf8(parts->name)) return fail(cat("invalid runtime directory ", utf8_lossy(runtime_dir)));
  return std::move(*parts);
}

// posix_spawn's two attribute records, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same two records twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The daemon runs in a session of its own (setsid before the program is
// loaded, so it has no controlling terminal), with the null device as its
// standard streams and no other descriptor of ours. A failed setsid or
// exec comes back from posix_spawn as its error.
Result<DaemonProcess> start_daemon_process(const std::string& executable, const LastComponent& parts) {
  // The posix_spawn family returns its error instead of setting errno. `rc` keeps the first
  // failure, the later steps are skipped, and the single check at the end reports it.
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: 0, 1 and 2 are replaced first, then everything
  // from 3 up is closed.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
  // The parent and the name go separately, as the daemon command expects them, and together lead
  // back to the client's runtime directory. The pointers borrow from `executable` and `parts`,
  // which outlive the spawn.
  const char* argv[] = {executable.c_str(),   "daemon", "--name", parts.name.c_str(), "--runtime-dir",
                        parts.parent.c_str(), nullptr};
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, const_cast<char**>(argv), environ);
  }
  if (rc != 0) return fail(Error::from_errno(rc).context("failed to spawn brindlex-pty"));
  return DaemonProcess(pid);
}

// Polls until the registration names the child, the child exits or the
// wait runs out.
Result<Registration> await_registration(DaemonProcess& child, const std::string& runtime_dir) {
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + daemon_ready_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("brindlex-pty did not become ready");
    // Asked on each turn before the file is read, so a daemon that dies early is reported with its
    // exit status at once instead of as a timeout.
    ASSIGN_OR_RETURN(std::optional<int> exited, child.try_wait());
    if (exited) {
      return fail(cat("brindlex-pty daemon exited before ownership acquisition: ", exit_status_text(*exited)));
    }
    // No file yet, or one from another process: try again.
    Result<Registration> registration = read_registration(runtime_dir);
    // The child has not been reaped at this point, so the system cannot have given its pid to
    // another process, and a match with a leftover file from a different live process is ruled
    // out.
    if (registration && registration->pid == static_cast<std::uint32_t>(child.pid())) return registration;
    std::this_thread::sleep_for(daemon_ready_poll);
  }
}

// --- connections

Result<void> set_socket_timeout(int fd, int option, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(Error::from_errno(errno));
  return {};
}

// One envelope out, one response back.
Result<Response> exchange(int fd, const std::string& token, Request request) {
  RETURN_IF_ERROR(write_request_frame(fd, Envelope{token, std::move(request)}));
  return read_response(fd);
}

// A Response::Error answer becomes an error with exactly its message.
Result<Response> refuse_error_answer(Result<Response> response) {
  // Used ahead of expect_answer, so that the daemon's own message reaches the caller instead of
  // the "unexpected response" text. A failed exchange passes through unchanged.
  if (response) {
    if (auto* refused = std::get_if<responses::Error>(&*response)) return fail(std::move(refused->message));
  }
  return response;
}

// Moves the wanted alternative out of the response. A transport error is passed on as it is, and
// an answer of another kind becomes an error that shows the response.
template <class Kind>
Result<Kind> expect_answer(Result<Response> response) {
  if (!response) return fail(std::move(response.error()));
  if (auto* answer = std::get_if<Kind>(&*response)) return std::move(*answer);
  return fail(unexpected_response_error(*response));
}

// `what` names the member that failed to decode, since a bare base64 error would not tell which
// one it was.
Result<std::string> decode_base64_member(std::string_view text, const char* what) {
  ASSIGN_OR_RETURN(std::string bytes, base64_decode(text), what);
  return bytes;
}

Result<void> expect_ok(Result<Response> response) {
  RETURN_IF_ERROR(expect_answer<responses::Ok>(std::move(response)));
  return {};
}

// Connects to the new daemon and claims it.
Result<UniqueFd> claim_ownership(const Registration& registration) {
  ASSIGN_OR_RETURN(UniqueFd connection, connect_unix_socket(registration.socket));
  // Both timeouts are set before the first exchange, so a daemon that accepts the connection but
  // never answers cannot block the claim forever. They stay in force on the connection that is
  // returned.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    RETURN_IF_ERROR(set_socket_timeout(connection.get(), option, owner_socket_timeout));
  }
  RETURN_IF_ERROR(expect_answer<responses::Owned>(
      exchange(connection.get(), registration.token, requests::Own{registration.instance_id, std::nullopt})));
  return connection;
}

// Starts the daemon, waits for its registration and claims it. Once the
// child runs, a failure leaves it alone: a daemon nobody claims stops by
// itself when its owner claim runs out.
Result<ServiceHandle> own_new_daemon(const std::string& executable, const LastComponent& parts,
                                     const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(DaemonProcess child, start_daemon_process(executable, parts));
  ASSIGN_OR_RETURN(Registration registration, await_registration(child, runtime_dir));
  ASSIGN_OR_RETURN(UniqueFd connection, claim_ownership(registration));
  // The connection and the child travel together, because release() must close the one before it
  // can wait for the other.
  return ServiceHandle{std::move(registration), OwnedDaemon(std::move(connection), std::move(child))};
}

}  // namespace

// --- DaemonProcess and OwnedDaemon

DaemonProcess& DaemonProcess::operator=(DaemonProcess&& other) noexcept {
  // The source's pid becomes zero, so two objects never wait for the same child. Assigning an
  // object to itself keeps the pid, as exchange returns the old value before it is stored again.
  pid_ = std::exchange(other.pid_, 0);
  status_ = other.status_;
  return *this;
}

// Returns the raw wait status once the child has exited, and nullopt while it runs or when there
// is no child. The status is remembered because a child can be reaped only once; a second waitpid
// would fail.
Result<std::optional<int>> DaemonProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  // With WNOHANG, waitpid returns 0 for a child that is still running, and status_ then stays
  // empty.
  if (reaped == pid_) status_ = status;
  return status_;
}

// Blocks until the child exits, with no time limit. A status already collected by try_wait is
// returned directly.
Result<int> DaemonProcess::wait() {
  if (status_) return *status_;
  // A pid of 0 would make waitpid wait for any child in the caller's process group.
  if (pid_ <= 0) return fail("no daemon process to wait for");
  int status = 0;
  // A signal handler may interrupt the wait; only other errors end it.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  status_ = status;
  return status;
}

// Takes the raw status from waitpid, not an exit code. On Linux 256 reads "exit status: 1", 9
// reads "signal: 9 (SIGKILL)", and 139, which is 11 plus the core flag 128, reads "signal: 11
// (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return cat("exit status: ", WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status)) return cat("unrecognised wait status: ", wait_status);
  const int signal_number = WTERMSIG(wait_status);
  std::string text = cat("signal: ", signal_number);
  // sigabbrev_np returns null for a number without a name, and the text then keeps the number
  // alone.
  if (const char* name = ::sigabbrev_np(signal_number)) text += cat(" (SIG", std::string_view(name), ")");
  if (WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

OwnedDaemon& OwnedDaemon::operator=(OwnedDaemon&& other) noexcept {
  // The daemon held so far is stopped and reaped before its members are overwritten. Without the
  // self check, assigning an object to itself would stop its own daemon.
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    child_ = std::move(other.child_);
  }
  return *this;
}

void OwnedDaemon::release() {
  // Closing the owner connection is what tells the daemon to stop.
  connection_.reset();
  // Waiting has to come after the close: the other way round, the client would wait for a daemon
  // that is still waiting for its owner to leave.
  if (child_.pid() > 0) (void)child_.wait();
  // Forgets the child, so a second release() finds no pid and does nothing.
  child_ = DaemonProcess();
}

// Destroys the OwnedDaemon if there is one; a handle from verify_service has none and is left as
// it was.
void release_owned_daemon(ServiceHandle& handle) { handle.owner.reset(); }

// --- opening a handle

Result<ServiceHandle> spawn_and_own_daemon(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(LastComponent parts, split_runtime_dir(runtime_dir));
  // The daemon is this same program, started again with the `daemon` command word.
  ASSIGN_OR_RETURN(std::string executable, own_executable_path());
  return own_new_daemon(executable, parts, runtime_dir);
}

// The given executable must accept the arguments that start_daemon_process builds and register
// under its own pid, or await_registration never matches it.
Result<ServiceHandle> spawn_and_own_daemon_from(const std::string& executable, const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(LastComponent parts, split_runtime_dir(runtime_dir));
  return own_new_daemon(executable, parts, runtime_dir);
}

// A registration file can outlive its daemon, so reading it is not enough: the service behind the
// socket must answer a ping with the same instance id, pid and protocol.
Result<ServiceHandle> verify_service(const std::string& runtime_dir) {
  ASSIGN_OR_RETURN(Registration registration, read_registration(runtime_dir));
  if (registration.protocol != protocol_version) {
    return fail(cat("brindlex-pty protocol mismatch: service=", registration.protocol, ", client=", protocol_version));
  }
  // No owner is set, so dropping this handle leaves the daemon running. `registration` is moved
  // from here on, which is why the checks below read it through the handle.
  ServiceHandle handle{std::move(registration), std::nullopt};
  ASSIGN_OR_RETURN(Response answer, round_trip_request(handle, requests::Ping{}));
  const auto* pong = std::get_if<responses::Pong>(&answer);
  if (pong == nullptr || pong->instance_id != handle.registration.instance_id || pong->pid != handle.registration.pid ||
      pong->protocol != protocol_version) {
    return fail("brindlex-pty registration did not match the running service");
  }
  return handle;
}

// --- requests

Result<Response> round_trip_request(const ServiceHandle& handle, const Request& request) {
  const std::string& socket = handle.registration.socket;
  // A fresh connection for one request, closed on return. The path goes through utf8_lossy so that
  // the message stays valid UTF-8.
  ASSIGN_OR_RETURN(UniqueFd connection, connect_unix_socket(socket), cat("failed to connect to ", utf8_lossy(socket)));
  return refuse_error_answer(exchange(connection.get(), handle.registration.token, request));
}

Error unexpected_response_error(const Response& response) {
  return Error(cat("unexpected brindlex-pty response: ", debug_response(response)));
}

Result<TerminalInfo> client_create(const ServiceHandle& handle, const requests::Create& create) {
  ASSIGN_OR_RETURN(responses::Created created, expect_answer<responses::Created>(round_trip_request(handle, create)));
  return std::move(created.terminal);
}

Result<std::vector<TerminalInfo>> client_list(const ServiceHandle& handle) {
  ASSIGN_OR_RETURN(responses::Terminals list,
                   expect_answer<responses::Terminals>(round_trip_request(handle, requests::List{})));
  return std::move(list.terminals);
}

// The bytes may be anything, including invalid UTF-8, so they travel as base64.
Result<void> client_write(const ServiceHandle& handle, std::uint64_t id,
                          const std::optional<std::string>& attachment_id, std::string_view bytes) {
  return expect_ok(round_trip_request(handle, requests::Write{id, attachment_id, base64_encode(bytes)}));
}

Result<void> client_resize(const ServiceHandle& handle, std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  return expect_ok(round_trip_request(handle, requests::Resize{id, std::nullopt, cols, rows}));
}

// Only the checkpoint is base64 on the wire; the text is taken as it came. A checkpoint that does
// not decode fails the whole call.
Result<ScreenSnapshot> client_snapshot(const ServiceHandle& handle, std::uint64_t id) {
  ASSIGN_OR_RETURN(responses::Snapshot snapshot,
                   expect_answer<responses::Snapshot>(round_trip_request(handle, requests::Snapshot{id})));
  ASSIGN_OR_RETURN(std::string checkpoint,
                   decode_base64_member(snapshot.checkpoint_base64, "invalid checkpoint base64"));
  return ScreenSnapshot{std::move(snapshot.terminal), std::move(snapshot.text), std::move(checkpoint),
                        snapshot.cursor_x, snapshot.cursor_y};
}

// The offsets and the truncated flag are the daemon's own figures, passed on without comparing
// them with the length of the decoded data.
Result<ReplayChunk> client_replay(const ServiceHandle& handle, std::uint64_t id, std::uint64_t offset) {
  ASSIGN_OR_RETURN(responses::Replay replay,
                   expect_answer<responses::Replay>(round_trip_request(handle, requests::Replay{id, offset})));
  ASSIGN_OR_RETURN(std::string data, decode_base64_member(replay.data_base64, "invalid replay base64"));
  return ReplayChunk{std::move(data), replay.requested_offset, replay.available_offset, replay.end_offset,
                     replay.truncated};
}

Result<void> client_terminate(const ServiceHandle& handle, std::uint64_t id) {
  return expect_ok(round_trip_request(handle, requests::Terminate{id}));
}

// Does not use round_trip_request, which would close the connection after the answer. Here it
// moves into the AttachedStream, and the caller holds it from then on; on a failure before that it
// is closed.
Result<AttachedStream> client_subscribe(const ServiceHandle& handle, std::uint64_t id, std::uint64_t offset,
                                        const std::string& attachment_id, Role role, bool takeover) {
  ASSIGN_OR_RETURN(UniqueFd connection, connect_unix_socket(handle.registration.socket));
  // refuse_error_answer is applied by hand because round_trip_request, which does it for the other
  // requests, is bypassed.
  ASSIGN_OR_RETURN(responses::Attached attached, expect_answer<responses::Attached>(refuse_error_answer(exchange(
                                                     connection.get(), handle.registration.token,
                                                     requests::Subscribe{id, offset, attachment_id, role, takeover}))));
  ASSIGN_OR_RETURN(std::string replay,
                   decode_base64_member(attached.replay_base64, "invalid subscription replay base64"));
  return AttachedStream{.terminal = std::move(attached.terminal),
                        .role = attached.role,
                        .generation = attached.generation,
                        .requested_offset = attached.requested_offset,
                        .available_offset = attached.available_offset,
                        .end_offset = attached.end_offset,
                        .truncated = attached.truncated,
                        .replay = std::move(replay),
                        .connection = std::move(connection)};
}

}  // namespace brindlex
