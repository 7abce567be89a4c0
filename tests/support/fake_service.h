// Test support: a stand-in daemon for client tests. A listening Unix socket
// in a fresh directory, served by one thread with the project's own codec,
// and the `service.json` a test writes to name it.
//
// Connections are served one after another: the thread reads one envelope
// and hands the connection and the envelope to the test's `serve`, then
// closes the connection. `serve` runs on the service's thread; what it
// records must be guarded. The destructor shuts the open connection down,
// so a `serve` blocked on reading returns, and joins the thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "protocol/registration.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/temp_dir.h"

namespace brindlex::testing {

class FakeService {
 public:
  using Serve = std::function<void(int connection, const Envelope& envelope)>;

  explicit FakeService(Serve serve);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Serves every request with the answer `answer` gives for it.
  static Serve answering(std::function<Response(const Envelope&)> answer);

  // The runtime directory (empty until a test writes service.json into it)
  // and the socket, a file inside it.
  const std::string& runtime_dir() const { return dir_.path(); }
  const std::string& socket_path() const { return socket_path_; }

  // A registration of this service: this process's pid, protocol 7, fixed
  // instance id and token.
  Registration registration() const;
  // Writes `registration` as the runtime directory's service.json.
  void publish(const Registration& registration) const;

  // The envelopes read so far, one per connection, in order.
  std::vector<Envelope> received() const;
  std::size_t connections() const;

 private:
  void serve_connections();

  TempDir dir_;
  std::string socket_path_;
  Serve serve_;
  UniqueFd listener_;
  UniqueFd stop_event_;
  mutable std::mutex mutex_;
  bool stopping_ = false;     // guarded by mutex_
  int open_connection_ = -1;  // guarded by mutex_; shut down by the destructor
  std::vector<Envelope> received_;
  std::size_t connections_ = 0;
  NamedThread thread_;
};

// Holds `runtime_dir`/service.lock (made with its parents) locked as a
// running daemon does, so that a daemon started for that directory is
// refused.
class HeldServiceLock {
 public:
  explicit HeldServiceLock(const std::string& runtime_dir);

 private:
  UniqueFd file_;
};

// Sends `response` as one frame on `connection`; a failure fails the test.
void answer(int connection, const Response& response);

}  // namespace brindlex::testing
