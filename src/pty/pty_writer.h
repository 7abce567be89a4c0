// PtyWriter: the one writing duplicate of a pseudo-terminal master.
//
// Owned by the one thread that writes to the child (the terminal's writer),
// or by whoever took it until it hands it there. Releasing it (destruction
// or release()) first tells the child that input has ended: when the
// terminal's attributes can be read through it and name an end-of-file
// character, it writes a newline and that character, so a child blocked in a
// canonical-mode read sees end of file. Then the descriptor is closed.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

class PtyWriter {
 public:
  PtyWriter() = default;
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&& other) noexcept;
  ~PtyWriter() { release(); }

  // Writes every byte, retrying EINTR and short writes; blocks while the
  // terminal's input queue is full. Errors carry their errno.
  Result<void> write_all(std::string_view data);
  // Writes reach the terminal at once, so there is nothing to flush; kept so
  // callers read as write-then-flush and a buffered writer can slot in.
  Result<void> flush() { return {}; }

  // The end-of-file notice described above, then close. Idempotent.
  void release();

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace brindlex
