// WriteLease: holds another thread's or process's open of a file while the
// test changes what the file's path names, so that the open then goes on
// with the file it looked up before the change.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace brindlex::testing {

// A write lease on a file: an open of it by anyone else waits until the
// lease is given up, and the holder hears of that open by SIGIO. SIGIO is
// sent to this thread only and kept blocked here (and in the threads
// started meanwhile) while the lease lives, so that it can be waited for.
class WriteLease {
 public:
  explicit WriteLease(const std::string& path) {
    ::sigemptyset(&io_);
    ::sigaddset(&io_, SIGIO);
    ::pthread_sigmask(SIG_BLOCK, &io_, &previous_mask_);
    file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const f_owner_ex this_thread{F_OWNER_TID, ::gettid()};
    if (file_ &&
        (::fcntl(file_.get(), F_SETLEASE, F_WRLCK) != 0 || ::fcntl(file_.get(), F_SETOWN_EX, &this_thread) != 0)) {
      file_.reset();
    }
  }
  ~WriteLease() {
    release();
    const timespec now{};
    while (::sigtimedwait(&io_, nullptr, &now) == SIGIO) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  bool taken() const { return file_.valid(); }
  // Whether an open of the file began to wait before the deadline.
  bool await_open(std::chrono::seconds deadline) {
    const timespec left{deadline.count(), 0};
    return ::sigtimedwait(&io_, nullptr, &left) == SIGIO;
  }
  void release() {
    if (file_) (void)::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
    file_.reset();
  }

 private:
  sigset_t io_{};
  sigset_t previous_mask_{};
  UniqueFd file_;
};

}  // namespace brindlex::testing
