#include "protocol/terminal_info.h"

#include "base/debug_text.h"
#include "base/utf8.h"
#include "json/from_value.h"

namespace brindlex {

namespace {

constexpr std::string_view lifecycle_names[] = {"running", "exited", "failed"};
constexpr std::string_view role_names[] = {"controller", "observer"};

void optional_string(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

std::string show_text(const std::string& text) { return debug_quoted(text); }
std::string show_number(std::uint64_t n) { return std::to_string(n); }

json::ReadResult<LifecycleStatus> status_from_tag(const json::Value& tag) {
  if (const auto* text = tag.get_if<std::string>()) return lifecycle_status_from_str(*text);
  if (const auto* index = tag.get_if<std::uint64_t>()) {
    if (*index < std::size(lifecycle_names)) return static_cast<LifecycleStatus>(*index);
    return json::read_fail(json::invalid_value(json::describe_unsigned(*index), "variant index 0 <= i < 3"));
  }
  return json::read_fail(json::invalid_type(json::describe(tag), "variant identifier"));
}

}  // namespace

Result<void> serialize_terminal_info(const TerminalInfo& info, json::Writer& out) {
  if (!is_valid_utf8(info.cwd)) return fail("path contains invalid UTF-8 characters");
  out.begin_object().key("id").unsigned_number(info.id).key("pid");
  if (info.pid) {
    out.unsigned_number(*info.pid);
  } else {
    out.null();
  }
  out.key("title").string(info.title).key("user_title");
  optional_string(out, info.user_title);
  out.key("foreground_process");
  optional_string(out, info.foreground_process);
  out.key("group_id").string(info.group_id).key("command").string_list(info.command);
  out.key("cwd").string(info.cwd).key("cols").unsigned_number(info.cols).key("rows").unsigned_number(info.rows);
  out.key("lifecycle");
  serialize_terminal_lifecycle(info.lifecycle, out);
  out.key("output_head").unsigned_number(info.output_head).key("output_tail").unsigned_number(info.output_tail);
  out.end_object();
  return {};
}

void serialize_terminal_lifecycle(const TerminalLifecycle& lifecycle, json::Writer& out) {
  out.begin_object().key("status").string(lifecycle_names[lifecycle.index()]);
  if (const auto* exited = std::get_if<lifecycle::Exited>(&lifecycle)) {
    out.key("exit_code");
    if (exited->exit_code) {
      out.unsigned_number(*exited->exit_code);
    } else {
      out.null();
    }
  } else if (const auto* failed = std::get_if<lifecycle::Failed>(&lifecycle)) {
    out.key("message").string(failed->message);
  }
  out.end_object();
}

std::string_view role_name(Role role) { return role_names[static_cast<int>(role)]; }

json::ReadResult<TerminalInfo> deserialize_terminal_info(const json::Value& value) {
  using json::member;
  TerminalInfo info;
  auto read =
      json::read_record(value, "struct TerminalInfo",
                        {member("id", info.id), member("pid", info.pid), member("title", info.title),
                         member("user_title", info.user_title), member("foreground_process", info.foreground_process),
                         member("group_id", info.group_id), member("command", info.command),
                         member("cwd", info.cwd, json::as_path), member("cols", info.cols), member("rows", info.rows),
                         member("lifecycle", info.lifecycle, deserialize_terminal_lifecycle),
                         member("output_head", info.output_head), member("output_tail", info.output_tail)});
  if (!read) return json::read_fail(std::move(read.error()));
  return info;
}

json::ReadResult<TerminalLifecycle> deserialize_terminal_lifecycle(const json::Value& value) {
  LifecycleStatus status = LifecycleStatus::Running;
  auto rest = json::split_tagged(value, "status", "internally tagged enum TerminalLifecycle",
                                 [&](const json::Value& tag) -> json::ReadResult<void> {
                                   auto named = status_from_tag(tag);
                                   if (!named) return json::read_fail(std::move(named.error()));
                                   status = *named;
                                   return {};
                                 });
  if (!rest) return json::read_fail(std::move(rest.error()));
  json::ReadResult<void> read;
  TerminalLifecycle lifecycle;
  switch (status) {
    case LifecycleStatus::Running:
      read = json::read_record(*rest, "unit variant TerminalLifecycle::Running", {});
      break;
    case LifecycleStatus::Exited: {
      lifecycle::Exited exited;
      read = json::read_record(*rest, "struct variant TerminalLifecycle::Exited",
                               {json::member("exit_code", exited.exit_code)});
      lifecycle = exited;
      break;
    }
    case LifecycleStatus::Failed: {
      lifecycle::Failed failed;
      read = json::read_record(*rest, "struct variant TerminalLifecycle::Failed",
                               {json::member("message", failed.message)});
      lifecycle = std::move(failed);
      break;
    }
  }
  if (!read) return json::read_fail(std::move(read.error()));
  return lifecycle;
}

json::ReadResult<LifecycleStatus> lifecycle_status_from_str(std::string_view text) {
  for (std::size_t i = 0; i < std::size(lifecycle_names); ++i) {
    if (text == lifecycle_names[i]) return static_cast<LifecycleStatus>(i);
  }
  return json::read_fail(json::unknown_variant(text, lifecycle_names));
}

json::ReadResult<Role> role_from_str(std::string_view text) {
  if (text == role_names[0]) return Role::Controller;
  if (text == role_names[1]) return Role::Observer;
  return json::read_fail(json::unknown_variant(text, role_names));
}

json::ReadResult<Role> deserialize_role(const json::Value& value) {
  if (const auto* text = value.get_if<std::string>()) return role_from_str(*text);
  const auto* members = value.get_if<json::Object>();
  if (!members) return json::read_fail(json::invalid_type(json::describe(value), "string or map"));
  if (members->size() != 1) return json::read_fail(json::invalid_value("map", "map with a single key"));
  auto role = role_from_str(members->front().name);
  if (!role) return role;
  const json::Value& unit = members->front().value;
  const auto* object = unit.get_if<json::Object>();
  if (!unit.is_null() && !(object && object->empty())) {
    return json::read_fail(json::invalid_type(json::describe(unit), "unit"));
  }
  return role;
}

std::string debug_terminal_info(const TerminalInfo& info) {
  const auto show_pid = [](std::uint32_t pid) { return std::to_string(pid); };
  return DebugRecord("TerminalInfo")
      .member("id", show_number(info.id))
      .member("pid", debug_optional(info.pid, show_pid))
      .member("title", debug_quoted(info.title))
      .member("user_title", debug_optional(info.user_title, show_text))
      .member("foreground_process", debug_optional(info.foreground_process, show_text))
      .member("group_id", debug_quoted(info.group_id))
      .member("command", debug_list(info.command, show_text))
      .member("cwd", debug_quoted(info.cwd))
      .member("cols", show_number(info.cols))
      .member("rows", show_number(info.rows))
      .member("lifecycle", debug_terminal_lifecycle(info.lifecycle))
      .member("output_head", show_number(info.output_head))
      .member("output_tail", show_number(info.output_tail))
      .finish();
}

std::string debug_terminal_lifecycle(const TerminalLifecycle& lifecycle) {
  if (const auto* exited = std::get_if<lifecycle::Exited>(&lifecycle)) {
    const auto show_code = [](std::uint32_t code) { return std::to_string(code); };
    return DebugRecord("Exited").member("exit_code", debug_optional(exited->exit_code, show_code)).finish();
  }
  if (const auto* failed = std::get_if<lifecycle::Failed>(&lifecycle)) {
    return DebugRecord("Failed").member("message", debug_quoted(failed->message)).finish();
  }
  return "Running";
}

std::string debug_role(Role role) { return role == Role::Controller ? "Controller" : "Observer"; }

}  // namespace brindlex
