/*
 * Turns a path into a Unix-domain address and connects through it, so a bad path is refused before
 * any descriptor is opened. System failures come back as their errno in the Result.
 */
#include "base/unix_socket.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>

namespace brindlex {

Result<void> set_blocking(int fd, bool blocking) {
  // FIONBIO reads an int in which nonzero means non-blocking, so the caller's flag is inverted.
  int non_blocking = blocking ? 0 : 1;
  if (::ioctl(fd, FIONBIO, &non_blocking) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<UnixSocketAddress> unix_socket_address(std::string_view path) {
  UnixSocketAddress socket_address;
  socket_address.address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) return fail("paths must not contain interior null bytes");
  if (path.size() >= sizeof socket_address.address.sun_path) return fail("path must be shorter than SUN_LEN");
  path.copy(socket_address.address.sun_path, path.size());
  // The zero-initialised address supplies the terminating zero counted here: a 9-byte path gives 2
  // + 9 + 1 = 12.
  socket_address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return socket_address;
}

Result<UniqueFd> connect_unix_socket(std::string_view path) {
  ASSIGN_OR_RETURN(UnixSocketAddress address, unix_socket_address(path));
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::from_errno(errno));
  if (::connect(socket.get(), address.get(), address.length) != 0) return fail(Error::from_errno(errno));
  return socket;
}

}  // namespace brindlex
