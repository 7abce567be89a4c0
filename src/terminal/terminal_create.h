// TerminalCreate: what a client asks for when it creates a terminal. A
// plain value; the protocol's create request is converted to it before the
// registry sees it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brindlex {

struct TerminalCreate {
  std::string program;  // used exactly as given, surrounding spaces included
  std::vector<std::string> args;
  std::string cwd;  // where the child starts when it names a directory
  std::string title;
  std::string group_id;
  std::map<std::string, std::string> env;  // over the daemon's own environment
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

}  // namespace brindlex
