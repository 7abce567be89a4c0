// The shared records of one terminal: TerminalInfo, its TerminalLifecycle,
// and the Role of a subscription. Plain values; copying copies everything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlex {

namespace lifecycle {
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Exited {
  std::optional<std::uint32_t> exit_code;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace lifecycle

using TerminalLifecycle = std::variant<lifecycle::Running, lifecycle::Exited, lifecycle::Failed>;

enum class Role { Controller, Observer };

struct TerminalInfo {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;
  std::string title;
  std::optional<std::string> user_title;
  std::optional<std::string> foreground_process;
  std::string group_id;
  std::vector<std::string> command;
  std::string cwd;  // path bytes, not necessarily UTF-8
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  TerminalLifecycle lifecycle;
  std::uint64_t output_head = 0;
  std::uint64_t output_tail = 0;

  friend bool operator==(const TerminalInfo&, const TerminalInfo&) = default;
};

}  // namespace brindlex
