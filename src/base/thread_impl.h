// Template definitions for thread.h; include that header instead.
//
// The body runs inside a lambda that std::thread owns and destroys on the
// new thread as it ends, so whatever the body holds (a signal's sender, say)
// is released when the thread ends, before join returns and also when the
// body failed.
#pragma once

#include <cxxabi.h>

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace brindlex {

struct NamedThread::State {
  std::string name;
  std::thread thread;
  // Shared with the running thread, which may outlive the handle when
  // detached.
  std::shared_ptr<ThreadEnd> end = std::make_shared<ThreadEnd>(ThreadEnd::Normal);
};

namespace detail {
// Gives the calling thread the kernel's copy of `name`, cut to 15 bytes.
void name_this_thread(const std::string& name);
Error thread_spawn_error(const std::string& name, const std::system_error& error);
}  // namespace detail

template <class Body>
Result<NamedThread> NamedThread::start(std::string name, Body body) {
  NamedThread handle;
  handle.state_ = std::make_unique<State>();
  State& state = *handle.state_;
  state.name = std::move(name);
  try {
    state.thread = std::thread([name = state.name, end = state.end, body = std::move(body)]() mutable {
      detail::name_this_thread(name);
      try {
        std::invoke(body);
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
      } catch (...) {
        *end = ThreadEnd::Abnormal;
      }
    });
  } catch (const std::system_error& error) {
    return fail(detail::thread_spawn_error(state.name, error));
  }
  return Result<NamedThread>(std::move(handle));
}

}  // namespace brindlex
