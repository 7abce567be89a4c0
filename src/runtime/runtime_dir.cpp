/*
 * Computes path strings for a daemon's runtime directory and for its socket; no directory is
 * created here. The runtime path is a base taken from the environment plus a checked name. The
 * socket path is built apart from it: a directory per effective user, then a file name hashed from
 * the runtime directory's path.
 */
#include "runtime/runtime_dir.h"

#include <unistd.h>

#include <cstdlib>

#include "base/debug_text.h"
#include "base/file_system.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/user_entry.h"

namespace brindlex {

namespace {

// Half of a SHA-256 digest: 16 bytes give 32 hex digits, so with ".sock" the file name is 37
// characters however long the runtime directory is.
constexpr std::size_t socket_hash_bytes = 16;

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string state_directory() {
  // An empty or relative value is passed over without an error, and the search goes on with the
  // home directory.
  if (auto state = environment("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/') return *state;
  std::optional<std::string> home = environment("HOME");
  if (!home) {
    if (std::optional<UserEntry> user = real_user_entry()) home = std::move(user->home);
  }
  if (home) return join_path(join_path(*home, ".local"), "state");
  return environment("TMPDIR").value_or("/tmp");
}

bool is_valid_runtime_name(std::string_view name) {
  // The dot names would pass the character check below, so they are refused first. As '/' is not
  // allowed either, an accepted name is one path component and cannot lead out of the base.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    // For the last component `end` is npos and substr cuts the huge length down to the rest of the
    // path. Whole components are compared: "/a/.." matches, "/a/..b" does not.
    if (path.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::string default_runtime_base() { return join_path(join_path(state_directory(), "brindlex"), "pty"); }

Result<std::string> resolve_runtime_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!is_valid_runtime_name(name)) {
    return fail(cat("invalid runtime name ", debug_quoted(name), "; use letters, digits, '.', '_', or '-'"));
  }
  return join_path(dir ? *dir : default_runtime_base(), name);
}

Result<std::string> socket_dir() {
  std::string base = "/tmp";
  if (std::optional<std::string> configured = environment("BRINDLEX_PTY_SOCKET_DIR")) {
    if (configured->empty() || configured->front() != '/') {
      return fail("BRINDLEX_PTY_SOCKET_DIR must be an absolute path");
    }
    if (has_parent_component(*configured)) return fail("BRINDLEX_PTY_SOCKET_DIR must not contain '..'");
    base = std::move(*configured);
  }
  // The effective user id keeps users who share the same base in separate directories.
  return join_path(base, cat("brindlex-pty-", ::geteuid()));
}

// The path is hashed byte for byte, so two spellings of one directory give different names;
// callers must pass the canonical form.
Result<std::string> socket_file_name_for(std::string_view canonical_runtime_dir) {
  ASSIGN_OR_RETURN(Sha256Digest digest, sha256(canonical_runtime_dir));
  return lower_hex(std::span(digest).first(socket_hash_bytes)) + ".sock";
}

Result<std::string> socket_path_for(std::string_view socket_dir, std::string_view canonical_runtime_dir) {
  ASSIGN_OR_RETURN(std::string name, socket_file_name_for(canonical_runtime_dir));
  return join_path(socket_dir, name);
}

}  // namespace brindlex
