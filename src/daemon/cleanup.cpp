#include "daemon/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_system.h"
#include "base/thread.h"
#include "runtime/registration_file.h"
#include "runtime/runtime_dir.h"

namespace brindlex {

namespace {

// Whether "service.json" is still this instance's; an unreadable file is not.
bool registration_is_ours(const CleanupGuard& guard) {
  Result<Registration> current = read_registration(guard.runtime_dir);
  return current && current->instance_id == guard.registration.instance_id;
}

bool socket_is_ours(const SocketIdentity& socket) {
  struct stat status {};
  if (::lstat(socket.path.c_str(), &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == socket.device &&
         static_cast<std::uint64_t>(status.st_ino) == socket.inode;
}

}  // namespace

Result<SocketIdentity> stat_socket_identity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return fail(Error::from_errno(errno));
  return SocketIdentity{path, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

Result<void> remove_runtime_files(const CleanupGuard& guard) {
  Result<void> result;
  if (registration_is_ours(guard)) {
    const std::string registration_path = join_path(guard.runtime_dir, registration_file_name);
    if (::unlink(registration_path.c_str()) != 0) result = fail(Error::from_errno(errno));
  }
  if (socket_is_ours(guard.socket)) (void)::unlink(guard.socket.path.c_str());
  (void)::unlink(join_path(guard.runtime_dir, lock_file_name).c_str());
  // Only when empty: a directory holding files of someone else stays.
  (void)::rmdir(guard.runtime_dir.c_str());
  return result;
}

void write_line_within(std::string line, std::function<void(std::string_view)> write, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  auto [written_sender, written] = make_signal();
  Result<NamedThread> writer = NamedThread::start(
      "", [line = std::move(line), write = std::move(write), written_sender = std::move(written_sender)]() mutable {
        write(line);
        written_sender.reset();
      });
  // A thread that could not be started took the line along.
  if (!writer) return;
  writer->detach();
  Select select;
  select.add_recv(written);
  (void)select.wait_until(deadline);
}

void cleanup_watchdog_main(const Receiver<CleanupDone>& done, const CleanupGuard& guard, ChildRoster& children) {
  const Clock::time_point deadline = Clock::now() + cleanup_timeout;
  if (done.recv_until(deadline)) return;
  // Before the files: the kills wait for nothing, while the file system
  // may stall.
  children.kill_all();
  (void)remove_runtime_files(guard);
  // Last, and for a bounded time: what holds the shutdown up may be a
  // stalled file system, which standard error may be on too.
  write_line_within("brindlex-pty cleanup timed out; forcing exit", print_error_line, forced_exit_line_limit);
  ::_exit(1);
}

}  // namespace brindlex
