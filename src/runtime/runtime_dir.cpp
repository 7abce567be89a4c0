#include "runtime/runtime_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/debug_text.h"
#include "base/strings.h"

namespace brindlex {

namespace {

// One component appended as a path join does: a separator only where the
// base does not already end in one.
std::string join(std::string base, std::string_view component) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(component);
  return base;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

}  // namespace

std::string default_runtime_base() {
  std::optional<std::string> base = env_value("XDG_STATE_HOME");
  if (!base || base->empty() || base->front() != '/') {
    std::optional<std::string> home = env_value("HOME");
    if (!home) home = password_home();
    if (home) {
      base = join(join(std::move(*home), ".local"), "state");
    } else {
      base = env_value("TMPDIR").value_or("/tmp");
    }
  }
  return join(join(std::move(*base), "brindlex"), "pty");
}

Result<std::string> resolve_runtime_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!is_valid_name(name)) {
    return fail(cat("invalid runtime name ", debug_quoted(name), "; use letters, digits, '.', '_', or '-'"));
  }
  return join(dir ? *dir : default_runtime_base(), name);
}

}  // namespace brindlex
