// PtyWriter: the one writing duplicate of a pseudo-terminal master.
//
// Owned by the one thread that writes to the child (the terminal's writer),
// or by whoever took it until it hands it there. The master is non-blocking
// (pty_pair.h): while the terminal's input is full a write waits in poll,
// which a PtyInterrupt can end, so a child that does not read cannot hold
// the writer, and with it the terminal's stop, for ever.
//
// Releasing it (destruction or release()) first tells the child that input
// has ended: when the terminal's attributes can be read through it and name
// an end-of-file character, it writes a newline and that character, so a
// child blocked in a canonical-mode read sees end of file. Then the
// descriptor is closed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "pty/pty_interrupt.h"

namespace brindlex {

// How a write ended that did not fail.
enum class PtyWriteEnd { Written, Interrupted };

class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&& other) noexcept;
  ~PtyWriter() { release(); }

  // Writes every byte, retrying EINTR and short writes and waiting while
  // the terminal's input is full, until all is written or `interrupt` fires
  // (Interrupted: what is left is not written). Errors carry their errno;
  // input that is full while no process holds the terminal open can never
  // be read, and fails with "PTY input is full and no process has the
  // terminal open".
  Result<PtyWriteEnd> write_all(std::string_view data, const PtyInterrupt& interrupt = {});
  // Writes reach the terminal at once, so there is nothing to flush; kept so
  // callers read as write-then-flush and a buffered writer can slot in.
  Result<void> flush() { return {}; }

  // The end-of-file notice described above, then close. The notice waits
  // for room a short, bounded time at most. Idempotent.
  void release();

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace brindlex
