/*
 * Checks how a path becomes a Unix socket address and how a client connects to one, with the error
 * texts of both. The second test binds a listener with such an address, then sends one byte across
 * to prove that the connection reaches it.
 */
#include "base/unix_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/temp_dir.h"

namespace brindlex {
namespace {

using testing::TempDir;

TEST(UnixSocketTest, AddressHoldsPathsShorterThanItsRoom) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // On Linux sun_path has 108 bytes, so 107 characters and the terminating null just fit, and 108
  // characters do not. The explicit length 8 keeps the null and the `b`; a plain literal would end
  // at `/tmp/a`.
  const Case cases[] = {
      {std::string(107, 'a'), ""},
      {std::string(108, 'a'), "path must be shorter than SUN_LEN"},
      {std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes"},
  };
  for (const Case& c : cases) {
    Result<UnixSocketAddress> address = unix_socket_address(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(address) << address.error().to_string();
      EXPECT_EQ(address->address.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(address->address.sun_path), c.path);
      // The length counts the terminating null: 107 characters give the offset of sun_path plus
      // 108.
      EXPECT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
    } else {
      ASSERT_FALSE(address) << c.path.size();
      EXPECT_EQ(address.error().to_string(), c.error);
    }
  }
}

TEST(UnixSocketTest, ConnectsToAListeningSocketAndReportsAMissingOne) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  EXPECT_EQ(connect_unix_socket(path).error().to_string(), "No such file or directory (os error 2)");

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<UnixSocketAddress> address = unix_socket_address(path);
  ASSERT_TRUE(address);
  ASSERT_EQ(::bind(listener.get(), address->get(), address->length), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The kernel completes a connection to a listening socket before accept4 is called, so one
  // thread can play both ends in turn.
  Result<UniqueFd> connection = connect_unix_socket(path);
  ASSERT_TRUE(connection) << connection.error().to_string();
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::write(connection->get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(accepted.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace brindlex
