// ReplayChunk: the kept output of a terminal from a requested offset on.
#pragma once

#include <cstdint>
#include <string>

namespace brindlex {

struct ReplayChunk {
  std::string data;  // raw output bytes
  std::uint64_t requested_offset = 0;
  std::uint64_t available_offset = 0;  // where `data` starts
  std::uint64_t end_offset = 0;        // the output tail after `data`
  bool truncated = false;              // the requested offset had been evicted

  friend bool operator==(const ReplayChunk&, const ReplayChunk&) = default;
};

}  // namespace brindlex
