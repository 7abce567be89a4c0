/*
 * Runs an accept loop on one thread, which waits for either a client or a stop event. The
 * constructor has the socket listening before that thread starts, so a client can connect as soon
 * as it returns. The loop and the test's thread share the envelopes, the connection count and the
 * open descriptor under one mutex, and the destructor uses the same mutex to end a connection in
 * progress.
 */
#include "support/fake_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/unix_socket.h"
#include "protocol/message_frames.h"

namespace brindlex::testing {

FakeService::FakeService(Serve serve) : socket_path_(dir_ / "service.sock"), serve_(std::move(serve)) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<UnixSocketAddress> address = unix_socket_address(socket_path_);
  EXPECT_TRUE(address) << address.error().to_string();
  if (address) {
    EXPECT_EQ(::bind(listener_.get(), address->get(), address->length), 0) << errno;
  }
  EXPECT_EQ(::listen(listener_.get(), 16), 0) << errno;
  stop_event_.reset(::eventfd(0, EFD_CLOEXEC));
  // Started last, because the loop uses the listener and the stop event from its first step.
  Result<NamedThread> thread = NamedThread::start("fake-service", [this] { serve_connections(); });
  EXPECT_TRUE(thread) << thread.error().to_string();
  if (thread) thread_ = std::move(*thread);
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // Flag and shutdown share one lock with the loop's registration of a connection. Either the
    // connection is already registered and is shut down here, or the loop sees the flag and
    // returns before serving it.
    stopping_ = true;
    if (open_connection_ >= 0) ::shutdown(open_connection_, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)!::write(stop_event_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

FakeService::Serve FakeService::answering(std::function<Response(const Envelope&)> answer_for) {
  return [answer_for = std::move(answer_for)](int connection, const Envelope& envelope) {
    answer(connection, answer_for(envelope));
  };
}

Registration FakeService::registration() const {
  return Registration{"0123456789abcdef0123456789abcdef",
                      static_cast<std::uint32_t>(::getpid()),
                      protocol_version,
                      socket_path_,
                      "fedcba9876543210fedcba9876543210",
                      {"rename"}};
}

void FakeService::publish(const Registration& registration) const {
  Result<std::string> text = serialize_registration(registration);
  ASSERT_TRUE(text) << text.error().to_string();
  dir_.write_file("service.json", *text, 0600);
}

std::vector<Envelope> FakeService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FakeService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void FakeService::serve_connections() {
  for (;;) {
    pollfd fds[2] = {{stop_event_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Looked at before the listener, so a stop wins over a client that is waiting.
    if (fds[0].revents != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      open_connection_ = connection.get();
      ++connections_;
    }
    Result<Envelope> envelope = read_request_envelope(connection.get());
    // A connection whose envelope cannot be read is counted but leaves no entry in received_.
    if (envelope) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(*envelope);
      }
      serve_(connection.get(), *envelope);
    }
    // Locals go in reverse order, so the number is cleared under the lock before the descriptor
    // closes, and the destructor cannot shut down a descriptor that has since been reused.
    std::lock_guard lock(mutex_);
    open_connection_ = -1;
  }
}

HeldServiceLock::HeldServiceLock(const std::string& runtime_dir) {
  std::filesystem::create_directories(runtime_dir);
  file_.reset(::open((runtime_dir + "/service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(file_) << errno;
  // The lock lasts as long as file_ stays open. LOCK_NB makes a lock held elsewhere fail the test
  // at once instead of blocking it.
  EXPECT_EQ(::flock(file_.get(), LOCK_EX | LOCK_NB), 0) << errno;
}

void answer(int connection, const Response& response) {
  Result<void> sent = write_response_frame(connection, response);
  EXPECT_TRUE(sent) << sent.error().to_string();
}

}  // namespace brindlex::testing
