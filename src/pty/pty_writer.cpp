#include "pty/pty_writer.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace brindlex {

namespace {

// How long the end-of-file notice may wait for room in the terminal's input
// queue. A child that has stopped reading would otherwise hold the release,
// and with it the terminal's stop, for ever; such a child would not read the
// notice anyway.
constexpr int eof_notice_wait_ms = 100;

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, eof_notice_wait_ms);
  while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & POLLOUT) != 0;
}

void send_eof_notice(int fd) {
  termios attributes{};
  if (::tcgetattr(fd, &attributes) != 0) return;
  cc_t eof = attributes.c_cc[VEOF];
  if (eof == _POSIX_VDISABLE) return;
  if (!wait_writable(fd)) return;
  const char notice[2] = {'\n', static_cast<char>(eof)};
  std::size_t done = 0;
  while (done < sizeof notice) {
    ssize_t n = ::write(fd, notice + done, sizeof notice - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PtyWriter& PtyWriter::operator=(PtyWriter&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Result<PtyWriteEnd> PtyWriter::write_all(std::string_view data, const PtyInterrupt& interrupt) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd_.get(), data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return fail(Error::from_errno(errno));
    if (written == 0) return fail("failed to write whole buffer");
    ASSIGN_OR_RETURN(PtyWait wait, wait_unless_interrupted(fd_.get(), POLLOUT, interrupt));
    if (wait.interrupted) return PtyWriteEnd::Interrupted;
    // With the slave closed the master reports a hang-up at once, room or
    // not: waiting again would spin, and nobody could read what is left.
    if ((wait.revents & POLLOUT) == 0 && (wait.revents & (POLLHUP | POLLERR)) != 0) {
      return fail("PTY input is full and no process has the terminal open");
    }
  }
  return PtyWriteEnd::Written;
}

void PtyWriter::release() {
  if (!fd_) return;
  send_eof_notice(fd_.get());
  fd_.reset();
}

}  // namespace brindlex
