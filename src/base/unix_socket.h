// Unix-domain stream sockets named by a filesystem path: the address, shared
// by the daemon's listener and the client's connections so that both refuse
// the same paths with the same texts, and a blocking connection to one.
// Any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

struct UnixSocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;  // the family's two bytes, the path and its terminating zero

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of `path`. A path holding a zero byte fails with "paths must
// not contain interior null bytes", one of 108 bytes or more (no room left
// for the terminating zero) with "path must be shorter than SUN_LEN".
Result<UnixSocketAddress> unix_socket_address(std::string_view path);

// Makes the socket `fd` blocking or non-blocking (FIONBIO), or the system's
// error.
Result<void> set_blocking(int fd, bool blocking);

// A blocking, close-on-exec connection to the socket at `path`: the path's
// faults above, or the system's error.
Result<UniqueFd> connect_unix_socket(std::string_view path);

}  // namespace brindlex
