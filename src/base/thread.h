// NamedThread: a joinable thread with a name, owned by one handle.
//
// The full name is kept for messages; the kernel's copy is cut to its limit
// of 15 bytes. A body that ends by an exception ends the thread abnormally:
// the exception is caught at the thread's edge (it never reaches
// std::terminate) and join() reports it. Destroying a joinable handle joins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace brindlex {

enum class ThreadEnd { Normal, Abnormal };

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();

  // Starts `body` (any callable, move-only ones included) on a new thread
  // named `name` (empty: unnamed).
  template <class Body>
  static Result<NamedThread> start(std::string name, Body body);

  const std::string& name() const;
  bool joinable() const;
  // Waits for the thread to end; how it ended. Again after a join: the
  // same answer.
  ThreadEnd join();
  // Lets the thread run on unowned (a start that failed halfway must not
  // wait for threads it already started); the handle becomes empty.
  void detach();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brindlex

#include "base/thread_impl.h"
