// The shared records of one terminal: TerminalInfo, its TerminalLifecycle,
// and the Role of a subscription, with their JSON and debug forms. Plain
// values; copying copies everything (there is no separate clone). The
// functions are pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/read_error.h"
#include "json/value.h"
#include "json/writer.h"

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

// The lifecycle kinds in declaration order: a `status` names one by its
// text or by this index.
enum class LifecycleStatus { Running, Exited, Failed };

// --- JSON

// Appends the TerminalInfo object (members in declaration order, absent
// ones as null). A `cwd` that is not UTF-8 fails with "path contains
// invalid UTF-8 characters" before anything is written.
Result<void> serialize_terminal_info(const TerminalInfo& info, json::Writer& out);
void serialize_terminal_lifecycle(const TerminalLifecycle& lifecycle, json::Writer& out);
// "controller" or "observer", the JSON string of a Role.
std::string_view role_name(Role role);

// Readers of kept generic values; their faults have no place of their own.
json::ReadResult<TerminalInfo> deserialize_terminal_info(const json::Value& value);
json::ReadResult<TerminalLifecycle> deserialize_terminal_lifecycle(const json::Value& value);
// "running", "exited" or "failed", exactly: else "unknown variant ...".
json::ReadResult<LifecycleStatus> lifecycle_status_from_str(std::string_view text);
// "controller" or "observer", exactly: else "unknown variant `{text}`,
// expected `controller` or `observer`".
json::ReadResult<Role> role_from_str(std::string_view text);
// The string, or an object whose one member names the role and holds null
// or an empty object.
json::ReadResult<Role> deserialize_role(const json::Value& value);

// --- debug texts

std::string debug_terminal_info(const TerminalInfo& info);
std::string debug_terminal_lifecycle(const TerminalLifecycle& lifecycle);
std::string debug_role(Role role);

}  // namespace brindlex
