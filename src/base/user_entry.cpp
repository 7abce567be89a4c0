/*
 * Looks up the password entry of the process's real user, growing a scratch buffer until the entry
 * fits, and returns copies of its shell and home directory.
 */
#include "base/user_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brindlex {

std::optional<UserEntry> real_user_entry() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system suggests no size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  // A database entry larger than this is not one we could trust anyway.
  constexpr std::size_t buffer_limit = 1 << 20;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. From 4096, eight doublings reach the limit; a further
    // ERANGE then ends as nullopt below.
    if (rc == ERANGE && buffer.size() < buffer_limit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The fields point into `buffer`, so they are copied into strings before it is freed; a null
    // field becomes an empty string.
    return UserEntry{entry.pw_shell ? entry.pw_shell : "", entry.pw_dir ? entry.pw_dir : ""};
  }
}

}  // namespace brindlex
