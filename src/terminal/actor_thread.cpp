#include "terminal/actor_thread.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/strings.h"
#include "terminal/terminal_actor.h"

namespace brindlex {

namespace {

// Releases the actor-done signal when the actor thread's body is left by
// any road, an exception included, so no registry wait is left hanging.
class ActorDoneRelease {
 public:
  explicit ActorDoneRelease(SignalSender done) : done_(std::move(done)) {}
  ActorDoneRelease(const ActorDoneRelease&) = delete;
  ActorDoneRelease& operator=(const ActorDoneRelease&) = delete;
  ~ActorDoneRelease() { done_.reset(); }

 private:
  SignalSender done_;
};

void print_actor_failure(std::uint64_t id, const Error& error) {
  std::string line = cat("terminal ", id, " actor failed: ", error.to_string(), "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void run_actor_thread(ActorStart start, std::uint64_t id, SignalSender actor_done) {
  ActorDoneRelease release(std::move(actor_done));
  Result<void> result = run_terminal_actor(std::move(start));
  if (!result) print_actor_failure(id, result.error());
}

}  // namespace brindlex
