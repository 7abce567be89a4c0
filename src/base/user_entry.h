// The real user's entry in the password database (getpwuid_r of getuid()),
// its bytes as stored. Reads the database on every call; any thread.
#pragma once

#include <optional>
#include <string>

namespace brindlex {

struct UserEntry {
  std::string shell;
  std::string home;
};

// None when the user has no entry or it cannot be read.
std::optional<UserEntry> real_user_entry();

}  // namespace brindlex
