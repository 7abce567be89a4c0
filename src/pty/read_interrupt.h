// ReadInterrupt: a one-shot wake-up that ends a PtyReader's wait for output.
//
// A terminal's stop holds one and its reader thread a copy; every copy names
// the same eventfd, closed with the last copy. Any thread may fire() it, any
// number of times; once fired it stays fired. A default-constructed one
// never fires, and a reader given it reads as if it had none.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brindlex {

class ReadInterrupt {
 public:
  ReadInterrupt() = default;
  static Result<ReadInterrupt> create();

  void fire() const;

  // Readable once fired; -1 for one that never fires.
  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  explicit ReadInterrupt(std::shared_ptr<const UniqueFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<const UniqueFd> fd_;
};

}  // namespace brindlex
