/*
 * Opens a pseudo-terminal pair and serves the master's window size, foreground group and
 * duplicates through system calls. open_pty leads to open_pair, which readies the master, opens
 * the slave from it and wraps the two only after the last step has succeeded. Until then each sits
 * in a UniqueFd, so an early return leaves neither open.
 */
#include "pty/pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

namespace {

winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

// TIOCGPTPEER opens the slave through the master, with no window in which a
// path lookup could reach another device; older kernels get the path.
Result<UniqueFd> open_slave(int master, const std::string& path) {
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  UniqueFd slave(::ioctl(master, TIOCGPTPEER, flags));
  // A failed ioctl leaves `slave` empty and is not reported itself: when the path fails as well,
  // the caller gets open's errno.
  if (!slave) slave.reset(::open(path.c_str(), flags));
  if (!slave) return fail(Error::from_errno(errno));
  return slave;
}

Result<PtyPair> open_pair(PtySize size) {
  // posix_openpt rather than openpty: the descriptors are close-on-exec from
  // the start, so a fork elsewhere in the daemon cannot inherit them.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fail(Error::from_errno(errno));
  const int flags = ::fcntl(master.get(), F_GETFL);
  // F_SETFL replaces the status flags, so O_NONBLOCK is added to those just read.
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
  // Must come before open_slave: a slave that is still locked cannot be opened.
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(Error::from_errno(errno));
  char name[128];
  // ptsname_r returns its error number, hence rc here and not errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(Error::from_errno(rc));
  std::string path(name);
  ASSIGN_OR_RETURN(UniqueFd slave, open_slave(master.get(), path));
  winsize ws = to_winsize(size);
  // Set before any child is started, so that the first size a child reads is the requested one.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(Error::from_errno(errno));
  return PtyPair{MasterPty(std::move(master), std::move(path)), SlavePty(std::move(slave))};
}

}  // namespace

Result<PtyPair> open_pty(PtySize size) {
  ASSIGN_OR_RETURN(PtyPair pair, open_pair(size), "failed to openpty");
  return pair;
}

Result<void> MasterPty::resize(PtySize size) const {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail_errno("failed to resize PTY", errno);
  return {};
}

Result<PtySize> MasterPty::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return fail_errno("failed to read PTY size", errno);
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::optional<pid_t> MasterPty::foreground_process_group() const {
  pid_t group = ::tcgetpgrp(fd_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

Result<PtyReader> MasterPty::clone_reader() const {
  ASSIGN_OR_RETURN(UniqueFd copy, fd_.duplicate());
  return PtyReader(std::move(copy));
}

Result<PtyWriter> MasterPty::take_writer() {
  if (writer_taken_) return fail("PTY writer already taken");
  ASSIGN_OR_RETURN(UniqueFd copy, fd_.duplicate());
  // Marked only once the duplicate exists, so that a take that failed to get a descriptor can be
  // tried again.
  writer_taken_ = true;
  return PtyWriter(std::move(copy));
}

}  // namespace brindlex
