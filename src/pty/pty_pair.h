// A pseudo-terminal pair: the master the daemon keeps and the slave the
// child is started on.
//
// open_pty gives both ends with close-on-exec descriptors. The MasterPty is
// owned by one thread at a time (the terminal's actor once started); its
// reader and writer duplicates go to their own threads. The SlavePty is
// handed to spawn_command and then released, so that only the child holds
// the slave open and the master reports EIO once the child has gone.
//
// The master is non-blocking, and so are its duplicates, which share its
// open file description: the reader and the writer wait in poll, where the
// terminal's stop can interrupt them, and never in read or write. A write
// to a child that does not read would otherwise block for good: Linux
// fails it neither when the child stops reading nor when the slave closes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pty/pty_reader.h"
#include "pty/pty_writer.h"

namespace brindlex {

struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

class MasterPty {
 public:
  MasterPty() = default;
  MasterPty(UniqueFd fd, std::optional<std::string> slave_path)
      : fd_(std::move(fd)), slave_path_(std::move(slave_path)) {}

  // TIOCSWINSZ; the kernel sends SIGWINCH to the foreground group.
  Result<void> resize(PtySize size) const;
  // The window size the terminal currently has.
  Result<PtySize> size() const;
  // tcgetpgrp on the master: the group when it is positive, else none.
  std::optional<pid_t> foreground_process_group() const;
  // The slave's device path as recorded when the pair was opened.
  const std::optional<std::string>& slave_path() const { return slave_path_; }

  // A new close-on-exec duplicate for reading; may be taken any number of
  // times.
  Result<PtyReader> clone_reader() const;
  // The writing duplicate; only once, so that exactly one writer's release
  // sends the end-of-file notice.
  Result<PtyWriter> take_writer();

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<std::string> slave_path_;
  bool writer_taken_ = false;
};

class SlavePty {
 public:
  SlavePty() = default;
  explicit SlavePty(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // Closes the daemon's copy; the child keeps its own.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

struct PtyPair {
  MasterPty master;
  SlavePty slave;
};

// Fails "failed to openpty: {system error}".
Result<PtyPair> open_pty(PtySize size);

}  // namespace brindlex
