// ScopedEnv: an environment variable of this process, set or unset for one
// test and restored when it ends.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace brindlex::testing {

// Restores an environment variable of this process when the test ends.
// Tests of one program run in one thread, so no other test sees the change.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = ::getenv(name)) saved_ = value;
  }
  // Saves the variable, then sets it to `value` or, for none, unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace brindlex::testing
