/*
 * Asks the kernel about processes, through kill and the /proc/self/exe link.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

bool pid_alive(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  // kill gives negative pids a group meaning: 4294967295 would arrive as -1.
  if (signed_pid < 0) return false;
  return ::kill(signed_pid, 0) == 0 || errno == EPERM;
}

Result<std::string> own_executable_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return fail(Error::from_errno(errno));
    if (static_cast<std::size_t>(length) < path.size()) {
      path.erase(static_cast<std::size_t>(length));
      return path;
    }
    // A full buffer may hold a cut path, so try 512 bytes, then 1024.
    path.assign(path.size() * 2, '\0');
  }
}

}  // namespace brindlex
