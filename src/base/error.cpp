#include "base/error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/file_system.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace brindlex {

Error Error::from_errno(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  Error error(cat(text, " (os error ", errnum, ")"));
  error.os_error_ = errnum;
  return error;
}

Error Error::from_errno(std::string_view context, int errnum) {
  return from_errno(errnum).context(std::string(context));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::to_string() const {
  std::string text = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) text.append(": ").append(chain_[i]);
  return text;
}

namespace {

// The description print_error_line keeps, and the file it leads to. Made
// once and never released.
struct KeptErrorStream {
  int fd;
  dev_t device;
  ino_t inode;
};

std::atomic<const KeptErrorStream*> kept_error_stream{nullptr};

// Where a line goes: the kept description while descriptor 2 leads to its
// file, else descriptor 2 itself.
int error_line_fd() {
  const KeptErrorStream* kept = kept_error_stream.load(std::memory_order_acquire);
  struct stat status {};
  if (kept != nullptr && ::fstat(STDERR_FILENO, &status) == 0 && status.st_dev == kept->device &&
      status.st_ino == kept->inode) {
    return kept->fd;
  }
  return STDERR_FILENO;
}

}  // namespace

void keep_error_line_stream() {
  if (kept_error_stream.load(std::memory_order_acquire) != nullptr) return;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return;
  // What write_without_waiting writes as it is needs no description.
  if (S_ISSOCK(status.st_mode) || S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return;
  Result<UniqueFd> own = reopen_without_waiting(STDERR_FILENO);
  if (!own || ::fstat(own->get(), &status) != 0) return;
  auto* kept = new KeptErrorStream{own->get(), status.st_dev, status.st_ino};
  const KeptErrorStream* none = nullptr;
  if (kept_error_stream.compare_exchange_strong(none, kept, std::memory_order_acq_rel)) {
    own->release();
    return;
  }
  // Another thread was first; this description closes with `own`.
  delete kept;
}

void print_error_line(std::string_view line) {
  keep_error_line_stream();
  std::string text = cat(line, '\n');
  // Nothing sensible is left to do when standard error itself fails.
  (void)write_without_waiting(error_line_fd(), text);
}

}  // namespace brindlex
