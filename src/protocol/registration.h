// The Registration record: what `service.json` holds about a running
// daemon, and its two JSON forms, the pretty file text and the reader of
// the file's bytes. Plain value; the functions are pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlex {

inline constexpr std::uint32_t protocol_version = 7;

struct Registration {
  std::string instance_id;
  std::uint32_t pid = 0;
  std::uint32_t protocol = 0;
  std::string socket;  // path bytes, not necessarily UTF-8
  std::string token;
  std::vector<std::string> features;

  friend bool operator==(const Registration&, const Registration&) = default;
};

// The whole file content as exactly one document: an object (members in
// any order, unknown ones skipped, `features` empty when missing) or the
// array of the six values. Faults carry their place in the file.
Result<Registration> deserialize_registration(std::string_view file_bytes);

// The pretty text of `service.json` (two-space indent, no final newline).
// A `socket` that is not UTF-8 fails with "path contains invalid UTF-8
// characters".
Result<std::string> serialize_registration(const Registration& registration);

}  // namespace brindlex
