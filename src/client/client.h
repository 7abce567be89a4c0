// The client side of the protocol: a ServiceHandle on one daemon, opened by
// starting and owning a new daemon (`play`) or by verifying one that runs
// (`status`, `list`, `watch`, `stop`), and the requests made through it.
//
// Every request but a subscription travels on a fresh connection that
// carries one request and one answer; a subscription keeps its connection
// in the AttachedStream. A handle made by spawn_and_own_daemon holds the
// owner connection and the daemon process: releasing it closes the owner
// connection, which makes the daemon stop, and waits until the daemon has
// exited. Single-threaded and blocking; only the owner connection has
// time-outs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "protocol/query_answers.h"
#include "protocol/registration.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "protocol/terminal_info.h"

namespace brindlex {

inline constexpr std::chrono::seconds daemon_ready_timeout{5};
inline constexpr std::chrono::milliseconds daemon_ready_poll{50};
inline constexpr std::chrono::seconds owner_socket_timeout{5};

// A daemon process this client started. Only its pid is held: there is no
// pipe to it, its standard streams being the null device.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  explicit DaemonProcess(pid_t pid) : pid_(pid) {}
  DaemonProcess(DaemonProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}
  DaemonProcess& operator=(DaemonProcess&& other) noexcept;
  // Destroying it neither signals nor reaps the process.
  ~DaemonProcess() = default;

  pid_t pid() const { return pid_; }
  // Without blocking: the wait status once the process has exited, else
  // none. A failure of the wait is the system error.
  Result<std::optional<int>> try_wait();
  // Blocks until the process has exited; its wait status.
  Result<int> wait();

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core
// dumped)": how a wait status reads in messages.
std::string exit_status_text(int wait_status);

// The owner's hold on the daemon it started. Move-only; its destruction is
// the release: the owner connection is closed first, then the daemon is
// waited for without time limit.
class OwnedDaemon {
 public:
  OwnedDaemon(UniqueFd connection, DaemonProcess child)
      : connection_(std::move(connection)), child_(std::move(child)) {}
  OwnedDaemon(OwnedDaemon&&) noexcept = default;
  OwnedDaemon& operator=(OwnedDaemon&& other) noexcept;
  ~OwnedDaemon() { release(); }

  int connection() const { return connection_.get(); }
  pid_t pid() const { return child_.pid(); }

 private:
  void release();

  UniqueFd connection_;  // Own answered Owned on it; nothing is sent or read on it since
  DaemonProcess child_;
};

struct ServiceHandle {
  Registration registration;  // as service.json held it when the handle was opened
  std::optional<OwnedDaemon> owner;
};

// Ends the ownership of a handle made by spawn_and_own_daemon and waits for
// the daemon to exit; a handle without owner, or released already, is left
// as it is. The handle's destruction does the same.
void release_owned_daemon(ServiceHandle& handle);

// Starts this program's own executable as `daemon --name NAME
// --runtime-dir PARENT` for `runtime_dir` and claims it as its owner.
Result<ServiceHandle> spawn_and_own_daemon(const std::string& runtime_dir);
// The same with `executable` in place of the running one.
Result<ServiceHandle> spawn_and_own_daemon_from(const std::string& executable, const std::string& runtime_dir);

// A handle without owner on the daemon that `runtime_dir` names, once its
// registration's protocol and its answer to Ping match.
Result<ServiceHandle> verify_service(const std::string& runtime_dir);

// One request on a connection of its own; a Response::Error answer comes
// back as an error whose text is its message.
Result<Response> round_trip_request(const ServiceHandle& handle, const Request& request);

// "unexpected brindlex-pty response: {debug text of the response}".
Error unexpected_response_error(const Response& response);

Result<TerminalInfo> client_create(const ServiceHandle& handle, const requests::Create& create);
Result<std::vector<TerminalInfo>> client_list(const ServiceHandle& handle);
Result<void> client_write(const ServiceHandle& handle, std::uint64_t id,
                          const std::optional<std::string>& attachment_id, std::string_view bytes);
Result<void> client_resize(const ServiceHandle& handle, std::uint64_t id, std::uint16_t cols, std::uint16_t rows);
Result<ScreenSnapshot> client_snapshot(const ServiceHandle& handle, std::uint64_t id);
Result<ReplayChunk> client_replay(const ServiceHandle& handle, std::uint64_t id, std::uint64_t offset);
Result<void> client_terminate(const ServiceHandle& handle, std::uint64_t id);

// A live subscription: what Response::Attached said, its replay decoded,
// and the connection on which the stream of StreamMessages follows.
struct AttachedStream {
  TerminalInfo terminal;
  Role role = Role::Observer;
  std::uint64_t generation = 0;
  std::uint64_t requested_offset = 0;
  std::uint64_t available_offset = 0;
  std::uint64_t end_offset = 0;
  bool truncated = false;
  std::string replay;
  UniqueFd connection;
};

Result<AttachedStream> client_subscribe(const ServiceHandle& handle, std::uint64_t id, std::uint64_t offset,
                                        const std::string& attachment_id, Role role, bool takeover);

}  // namespace brindlex
