#include "runtime/registration_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace brindlex {

namespace {

Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::from_errno(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::from_errno(errno));
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

Result<Registration> read_registration(const std::string& runtime_dir) {
  Result<std::string> text = read_whole_file(runtime_dir + "/service.json");
  if (!text) return fail(std::move(text.error()).context("brindlex-pty registration is unavailable"));
  Result<Registration> registration = deserialize_registration(*text);
  if (!registration) return fail(std::move(registration.error()).context("invalid brindlex-pty registration"));
  return registration;
}

}  // namespace brindlex
