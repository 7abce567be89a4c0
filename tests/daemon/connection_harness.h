// Helpers for the connection tests: the daemon's shared parts (a real
// registry, a registration, the ownership record), one connection served
// by handle_connection on its own thread as a connection thread serves it,
// and the client's side spoken with the project's own codec.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "daemon/connection.h"
#include "protocol/message_frames.h"
#include "runtime/registration_file.h"
#include "terminal/terminal_harness.h"

namespace brindlex::testing {

// Generous: several builds share the machine.
inline constexpr std::chrono::seconds connection_deadline{20};

// What every connection thread shares.
struct DaemonParts {
  TerminalRegistry registry;
  Registration registration{random_hex_id(),  static_cast<std::uint32_t>(::getpid()),
                            protocol_version, "/tmp/brindlex-test.sock",
                            random_hex_id(),  {"rename"}};
  std::shared_ptr<OwnershipShared> shared =
      std::make_shared<OwnershipShared>(make_wake_socket_pair().value(), MonotonicClock::now());

  // A terminal made straight through the registry; its id.
  std::uint64_t create(const TerminalCreate& request) {
    Result<TerminalInfo> info = registry.create_terminal(request);
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->id : 0;
  }
};

struct ConnectionEnds {
  UniqueFd client;
  UniqueFd daemon;
};

// A connected pair; the client's reads give up after the deadline instead
// of hanging when the daemon never answers.
inline ConnectionEnds connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  timeval limit{connection_deadline.count(), 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return ConnectionEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline std::string result_text(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

// handle_connection on its own thread. Like the main loop, it keeps a
// duplicate of the daemon's end to shut the connection down at stop, and
// closes it once the thread is done (the loop's reaping), so the client
// then sees the connection closed. The destructor shuts a connection still
// served down, then joins.
class ServedConnection {
 public:
  ServedConnection(UniqueFd daemon_end, DaemonParts& daemon) : shutdown_copy_(daemon_end.duplicate().value()) {
    std::promise<std::string> ended;
    result_ = ended.get_future();
    thread_ = std::thread([this, connection = std::move(daemon_end), &daemon, ended = std::move(ended)]() mutable {
      std::string text =
          result_text(handle_connection(std::move(connection), daemon.registry, daemon.registration, *daemon.shared));
      {
        std::lock_guard lock(copy_mutex_);
        shutdown_copy_.reset();
      }
      ended.set_value(std::move(text));
    });
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;
  ~ServedConnection() {
    shut_down();
    if (thread_.joinable()) thread_.join();
  }

  // The daemon's shutdown step for an open connection.
  void shut_down() {
    std::lock_guard lock(copy_mutex_);
    if (shutdown_copy_) ::shutdown(shutdown_copy_.get(), SHUT_RDWR);
  }

  bool finished() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // How handle_connection ended, "ok" or the error; "still running" when it
  // has not ended within the deadline.
  std::string result() {
    if (!text_) {
      if (result_.wait_for(connection_deadline) != std::future_status::ready) return "still running";
      text_ = result_.get();
      thread_.join();
    }
    return *text_;
  }

 private:
  std::mutex copy_mutex_;
  UniqueFd shutdown_copy_;  // guarded by copy_mutex_
  std::future<std::string> result_;
  std::optional<std::string> text_;
  std::thread thread_;
};

// A client connection with its daemon side served.
struct Connection {
  UniqueFd client;
  std::unique_ptr<ServedConnection> served;

  explicit Connection(DaemonParts& daemon) {
    ConnectionEnds ends = connected_pair();
    client = std::move(ends.client);
    served = std::make_unique<ServedConnection>(std::move(ends.daemon), daemon);
  }
  int fd() const { return client.get(); }
};

inline void send_request(int fd, const std::string& token, Request request) {
  Result<void> sent = write_request_frame(fd, Envelope{token, std::move(request)});
  ASSERT_TRUE(sent) << sent.error().to_string();
}

// The answer as a text: an error's message, else the response's debug form.
inline std::string answer_text(const Result<Response>& response) {
  if (!response) return "no answer: " + response.error().to_string();
  if (const auto* error = std::get_if<responses::Error>(&*response)) return error->message;
  return debug_response(*response);
}

// Whether the daemon has ended its sending direction with nothing unread.
inline bool at_end_of_stream(int fd) {
  Result<std::string> frame = read_frame(fd);
  if (frame) ADD_FAILURE() << "unexpected frame of " << frame->size() << " bytes";
  return !frame && frame.error().to_string() == "failed to fill whole buffer";
}

// One request on its own connection, as a client makes every one-shot
// request: the answer, after which the daemon has closed the connection.
inline Result<Response> one_shot(DaemonParts& daemon, Request request) {
  Connection connection(daemon);
  send_request(connection.fd(), daemon.registration.token, std::move(request));
  Result<Response> answer = read_response(connection.fd());
  EXPECT_TRUE(at_end_of_stream(connection.fd()));
  EXPECT_EQ(connection.served->result(), "ok");
  return answer;
}

// The bytes of a base64 text that the daemon sent.
inline std::string decoded(std::string_view text) {
  Result<std::string> bytes = base64_decode(text);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? *bytes : std::string();
}

template <class Kind>
Kind answer_of_kind(const Result<Response>& response) {
  const Kind* kind = response ? std::get_if<Kind>(&*response) : nullptr;
  EXPECT_NE(kind, nullptr) << answer_text(response);
  return kind ? *kind : Kind{};
}

}  // namespace brindlex::testing
