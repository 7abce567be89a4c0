/*
 * Publishes a daemon's registration under one fixed file name in the runtime directory and reads
 * it back. Writing runs serialize, create, fill, sync, rename; each step returns on failure, so
 * the final name changes only once the text is complete. Reading fetches the bytes, then parses
 * them, and labels a failure as unavailable or invalid.
 */
#include "runtime/registration_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_system.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "runtime/runtime_dir.h"

namespace brindlex {

namespace {

// A signal can interrupt fsync before it finishes, so EINTR starts it again; other errors are
// returned.
Result<void> fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
  return {};
}

constexpr char registration_unavailable[] = "brindlex-pty registration is unavailable";
constexpr char invalid_registration[] = "invalid brindlex-pty registration";

}  // namespace

std::string temporary_registration_name(std::string_view instance_id) { return cat("service.", instance_id, ".tmp"); }

Result<void> write_registration(const std::string& runtime_dir, const Registration& registration) {
  const std::string temporary = join_path(runtime_dir, temporary_registration_name(registration.instance_id));
  ASSIGN_OR_RETURN(std::string text, serialize_registration(registration));

  // O_EXCL makes a leftover temporary file of the same instance id fail with EEXIST instead of
  // being written into. A successful rename frees the name again.
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return fail(Error::from_errno(errno));
  RETURN_IF_ERROR(write_all(file.get(), text));
  // The sync must come before the rename, or a system crash could leave the final name on an empty
  // or partial file.
  RETURN_IF_ERROR(fsync_file(file.get()));
  // Both names lie in the same directory, because rename cannot move a file across file systems.
  const std::string target = join_path(runtime_dir, registration_file_name);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<Registration> read_registration(const std::string& runtime_dir) {
  const std::string path = join_path(runtime_dir, registration_file_name);
  Result<std::string> text = read_regular_file(AT_FDCWD, path, max_registration_file_bytes);
  if (!text) {
    // Only a system error carries an errno; the other faults, a file that
    // is not a regular one or too long to be a registration, are faults of
    // its content.
    const char* kind = text.error().os_error() ? registration_unavailable : invalid_registration;
    return fail(std::move(text.error()).context(kind));
  }
  ASSIGN_OR_RETURN(Registration registration, deserialize_registration(*text), invalid_registration);
  return registration;
}

std::string random_hex_id() { return random_hex128(); }

std::vector<std::string> registration_features() { return {"rename"}; }

}  // namespace brindlex
