/*
 * Path helpers work on the text alone, while the transfer helpers turn system calls into Results
 * that carry errno. The non-waiting write picks its method by file type. For a pipe or terminal in
 * blocking mode it goes through reopen_without_waiting, which in turn depends on proc_fd_path
 * having confirmed procfs. read_regular_file opens and checks a file, then leaves the reading to
 * read_to_end. No state is kept between calls, and descriptors passed in stay open and belong to
 * the caller.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace brindlex {

std::string join_path(std::string_view base, std::string_view path) {
  if (base.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  if (path.empty()) return std::string(base);
  // "a" and "a/" joined with "b" both give "a/b"; ".." components are kept, not resolved.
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
  // Trimming a "." can expose more slashes, and the reverse, so both repeat: "a/b/." becomes
  // "a/b/", then "a/b".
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
  // For "/a" the text before the slash is empty, yet the parent is the root; only a name without a
  // slash keeps "".
  if (parent.empty() && slash != std::string_view::npos) parent = "/";
  return LastComponent{std::string(parent), std::string(name)};
}

Result<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(Error::from_errno(errno));
  std::string canonical(resolved);
  // realpath allocated this buffer with malloc because it was given null, so it is freed here once
  // copied.
  std::free(resolved);
  return canonical;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(Error::from_errno(errno));
    if (written == 0) return fail("failed to write whole buffer");
    // A short write is normal: if 4 of 10 bytes went out, the next round offers the remaining 6.
    // After a failure, earlier rounds may already have been written.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

// A write that waits for nothing, a signal that comes meanwhile aside.
template <class Write>
ssize_t write_once(Write write) {
  ssize_t written = 0;
  while ((written = write()) < 0 && errno == EINTR) {
  }
  return written;
}

}  // namespace

Result<UniqueFd> reopen_without_waiting(int fd) {
  // O_NONBLOCK set on `fd` would be set for every holder of its
  // description while it lasts, and for good if we died before taking it
  // back; this description is ours alone.
  ASSIGN_OR_RETURN(std::string path, proc_fd_path(fd));
  // Opening anew creates a separate description; dup would share the status flags with `fd`.
  UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!own) return fail(Error::from_errno(errno));
  return own;
}

Result<void> write_without_waiting(int fd, std::string_view data) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Error::from_errno(errno));
  ssize_t written = 0;
  if (S_ISSOCK(status.st_mode)) {
    // A socket cannot be opened through /proc, so the flags go with the call. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of SIGPIPE.
    written = write_once([&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    written = write_once([&] { return ::write(fd, data.data(), data.size()); });
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail(Error::from_errno(errno));
    // Declared outside the branch so that the new description stays open until the write below is
    // done.
    UniqueFd own;
    if ((flags & O_NONBLOCK) == 0) {
      ASSIGN_OR_RETURN(own, reopen_without_waiting(fd));
    }
    const int target = own ? own.get() : fd;
    written = write_once([&] { return ::write(target, data.data(), data.size()); });
  }
  if (written < 0) return fail(Error::from_errno(errno));
  if (static_cast<std::size_t>(written) != data.size()) return fail("failed to write whole buffer");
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
    // Tested after appending, so a file of exactly `limit` bytes still succeeds.
    if (content.size() > limit) return fail(cat("file is longer than ", limit, " bytes"));
  }
}

Result<std::string> read_regular_file(int dir_fd, const std::string& path, std::size_t limit) {
  UniqueFd file(::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(Error::from_errno(errno));
  struct stat status {};
  // Checks the opened descriptor, not the path, so the file tested is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  return read_to_end(file.get(), limit);
}

Result<bool> names_open_file(int dir_fd, const std::string& path, int fd) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(Error::from_errno(errno));
  struct stat named {};
  if (::fstatat(dir_fd, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means a directory on the way is now something else, so the name is gone as well.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(Error::from_errno(errno));
  }
  // Inode numbers are unique only within a device, hence both. While `fd` is open its inode cannot
  // be reused, so a replacement file never matches by chance.
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Result<std::string> proc_fd_path(int fd) {
  struct statfs proc {};
  if (::statfs("/proc/self/fd", &proc) != 0) {
    return fail(Error::from_errno(errno).context("failed to check that /proc/self/fd is on procfs"));
  }
  if (proc.f_type != PROC_SUPER_MAGIC) return fail("/proc/self/fd is not on procfs");
  // The text holds only in this process and while `fd` stays open; a later file given the same
  // number would be reached instead.
  return cat("/proc/self/fd/", fd);
}

}  // namespace brindlex
