// The registration file "service.json" of a runtime directory: written once
// by its daemon before it accepts a connection, read by clients (to find
// and authenticate the daemon), by the daemon's shutdown (to see whether the
// file is still its own) and by nothing else. Also the random identifiers a
// daemon makes for itself. No lock; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/registration.h"

namespace brindlex {

// A registration is a few hundred bytes; a larger file is not one.
inline constexpr std::size_t max_registration_file_bytes = 65536;

// "service.{instance_id}.tmp", the file that becomes "service.json".
std::string temporary_registration_name(std::string_view instance_id);

// Replaces "service.json" atomically: the pretty text goes into a fresh
// temporary file (created exclusively, mode 0600, close-on-exec), is
// synced, then renamed over "service.json"; readers see the old file or the
// new one, never a part. A socket path that is not UTF-8 fails before any
// file is touched; system errors come as they are, and after one the
// temporary file stays for the sweep to remove.
Result<void> write_registration(const std::string& runtime_dir, const Registration& registration);

// The registration in the directory's "service.json", read with
// read_regular_file (no link followed, no wait on a FIFO). A file that
// cannot be read fails with "brindlex-pty registration is unavailable" (the
// system error as its cause, ELOOP for a link); content that is not a
// registration, larger than the limit above, or not in a regular file, with
// "invalid brindlex-pty registration" (the reader's fault as its cause).
Result<Registration> read_registration(const std::string& runtime_dir);

// 32 lowercase hexadecimal digits of a fresh 128-bit random value.
std::string random_hex_id();

// What this daemon offers beyond the protocol: {"rename"}.
std::vector<std::string> registration_features();

}  // namespace brindlex
