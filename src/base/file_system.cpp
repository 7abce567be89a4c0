#include "base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace brindlex {

std::string join_path(std::string_view base, std::string_view path) {
  if (base.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  if (path.empty()) return std::string(base);
  return base.back() == '/' ? cat(base, path) : cat(base, '/', path);
}

std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

std::optional<LastComponent> split_last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty() && slash != std::string_view::npos) parent = "/";
  return LastComponent{std::string(parent), std::string(name)};
}

Result<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(Error::from_errno(errno));
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(Error::from_errno(errno));
    if (written == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::from_errno(errno));
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > limit) return fail(cat("file is longer than ", limit, " bytes"));
  }
}

Result<std::string> read_regular_file(int dir_fd, const std::string& path, std::size_t limit) {
  UniqueFd file(::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(Error::from_errno(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  return read_to_end(file.get(), limit);
}

Result<bool> names_open_file(int dir_fd, const std::string& path, int fd) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(Error::from_errno(errno));
  struct stat named {};
  if (::fstatat(dir_fd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(Error::from_errno(errno));
  }
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace brindlex
