// A connected pair of Unix stream sockets for codec tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace brindlex::testing {

struct SocketPair {
  UniqueFd left;
  UniqueFd right;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    left.reset(fds[0]);
    right.reset(fds[1]);
  }

  // Bytes waiting on `fd` right now, without blocking.
  static std::size_t pending(int fd) {
    char buffer[64];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  }
};

}  // namespace brindlex::testing
