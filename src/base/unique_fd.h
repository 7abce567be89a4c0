// UniqueFd: the one owner of a file descriptor, closed when released.
//
// Move-only. Nothing else in the program calls close() on a descriptor it
// did not get from release().
#pragma once

#include <utility>

#include "base/error.h"

namespace brindlex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

  // A close-on-exec duplicate (F_DUPFD_CLOEXEC).
  Result<UniqueFd> duplicate() const;

 private:
  int fd_ = -1;
};

}  // namespace brindlex
