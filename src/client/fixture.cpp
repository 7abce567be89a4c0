#include "client/fixture.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "client/std_streams.h"

namespace brindlex {

namespace {

constexpr std::string_view status_ok_answer = "\x1b[0n";
constexpr std::size_t echo_chunk = 1024;
constexpr char ctrl_d = '\x04';

// The terminal's attributes while the fixture runs raw; the saved ones come
// back when the guard goes, whatever ended the run. A failure to put them
// back (a terminal that was hung up) leaves nothing to repair.
class RawMode {
 public:
  static Result<RawMode> enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(Error::from_errno(errno));
    termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(Error::from_errno(errno));
    return RawMode(fd, saved);
  }
  RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() {
    if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// One buffer for the whole run, so bytes that come with the answer are the
// first the echo loop sees.
class InputBuffer {
 public:
  explicit InputBuffer(int fd) : fd_(fd) {}

  Result<std::string> read_exact(std::size_t count) {
    while (pending() < count) {
      ASSIGN_OR_RETURN(std::size_t got, fill());
      if (got == 0) return fail("failed to fill whole buffer");
    }
    return take(count);
  }

  // What is there, at most `limit` bytes; empty at the end of input.
  Result<std::string> read_some(std::size_t limit) {
    if (pending() == 0) {
      RETURN_IF_ERROR(fill());
    }
    return take(std::min(limit, pending()));
  }

 private:
  static constexpr std::size_t capacity = 8192;

  std::size_t pending() const { return data_.size() - start_; }

  Result<std::size_t> fill() {
    if (start_ == data_.size()) {
      data_.clear();
      start_ = 0;
    }
    char chunk[capacity];
    for (;;) {
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      // A terminal whose other side has closed (hung up) reports EIO: its
      // input has ended.
      if (got < 0 && errno == EIO) return 0;
      if (got < 0) return fail(Error::from_errno(errno));
      data_.append(chunk, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
  }

  std::string take(std::size_t count) {
    std::string taken = data_.substr(start_, count);
    start_ += count;
    return taken;
  }

  int fd_;
  std::string data_;
  std::size_t start_ = 0;
};

Result<void> echo_until_end(InputBuffer& input) {
  for (;;) {
    ASSIGN_OR_RETURN(std::string chunk, input.read_some(echo_chunk));
    if (chunk.empty()) return {};
    // Raw mode hands Ctrl-D over as a byte; what came before it in the same
    // chunk is still echoed.
    const std::size_t end = chunk.find(ctrl_d);
    const std::string_view echoed = std::string_view(chunk).substr(0, end);
    if (!echoed.empty()) {
      RETURN_IF_ERROR(write_stdout(cat("echo: ", echoed)));
    }
    if (end != std::string::npos) return {};
  }
}

}  // namespace

std::string escape_ascii(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': text += "\\t"; continue;
      case '\r': text += "\\r"; continue;
      case '\n': text += "\\n"; continue;
      case '\\':
      case '\'':
      case '"':
        text += '\\';
        text += c;
        continue;
      default: break;
    }
    if (byte >= 0x20 && byte <= 0x7e) {
      text += c;
    } else {
      text += "\\x";
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 0xf];
    }
  }
  return text;
}

Result<void> run_fixture() {
  ASSIGN_OR_RETURN(RawMode raw, RawMode::enter(STDIN_FILENO));
  RETURN_IF_ERROR(write_stdout(cat("\x1b[1;35mQUERY_FIXTURE pid=", ::getpid(), "\x1b[0m\r\n\x1b[5n")));
  InputBuffer input(STDIN_FILENO);
  ASSIGN_OR_RETURN(std::string answer, input.read_exact(status_ok_answer.size()));
  const std::string verdict = answer == status_ok_answer
                                  ? std::string("\rQUERY_RESPONSE_OK bytes=ESC[0n\r\n")
                                  : cat("\rQUERY_RESPONSE_BAD bytes=", escape_ascii(answer), "\r\n");
  RETURN_IF_ERROR(write_stdout(verdict + "FIXTURE_READY type anything; Ctrl-D exits\r\n"));
  return echo_until_end(input);
}

}  // namespace brindlex
