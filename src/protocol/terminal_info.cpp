/*
 * Converts the records of a terminal to and from JSON and debug text. TerminalInfo is a record
 * driven by its fields() list, TerminalLifecycle a variant tagged by `status`, and Role a name
 * that may also come wrapped in an object. Reading works on parsed json::Value trees, and a
 * lifecycle is read in two steps: the status picks the kind, then the remaining members fill it.
 * Enums, name tables and variant alternatives are converted into one another by position, so their
 * orders must agree.
 */
#include "protocol/terminal_info.h"

#include <tuple>

#include "json/from_value.h"
#include "protocol/message_fields.h"

namespace brindlex {

namespace lifecycle {

using message_fields::field;
using message_fields::kind_of;

// The members of each lifecycle kind, for the writer, the reader and the
// debug text alike.
static auto fields(kind_of<Running> auto&) { return std::tuple{}; }
static auto fields(kind_of<Exited> auto& exited) { return std::tuple{field("exit_code", exited.exit_code)}; }
static auto fields(kind_of<Failed> auto& failed) { return std::tuple{field("message", failed.message)}; }

}  // namespace lifecycle

using message_fields::field;
using message_fields::kind_of;
using message_fields::path_field;

// The members of a TerminalInfo in declaration order.
static auto fields(kind_of<TerminalInfo> auto& info) {
  // `cwd` goes through path_field because its bytes need not be UTF-8.
  return std::tuple{field("id", info.id),
                    field("pid", info.pid),
                    field("title", info.title),
                    field("user_title", info.user_title),
                    field("foreground_process", info.foreground_process),
                    field("group_id", info.group_id),
                    field("command", info.command),
                    path_field("cwd", info.cwd),
                    field("cols", info.cols),
                    field("rows", info.rows),
                    field("lifecycle", info.lifecycle),
                    field("output_head", info.output_head),
                    field("output_tail", info.output_tail)};
}

namespace {

// Position i names both alternative i of TerminalLifecycle and LifecycleStatus value i, so all
// three change together.
constexpr std::string_view lifecycle_names[] = {"running", "exited", "failed"};
constexpr std::string_view lifecycle_kind_names[] = {"Running", "Exited", "Failed"};
// Checks the lengths only; neither the order nor LifecycleStatus is covered.
static_assert(std::size(lifecycle_names) == std::variant_size_v<TerminalLifecycle>);
static_assert(std::size(lifecycle_kind_names) == std::variant_size_v<TerminalLifecycle>);

constexpr message_fields::Kinds lifecycle_kinds{"status", "TerminalLifecycle", lifecycle_names, lifecycle_kind_names};

// Indexed by the value of Role; role_from_str relies on the same positions.
constexpr std::string_view role_names[] = {"controller", "observer"};

// A status names its kind by text or, unlike every other tag, by index.
json::ReadResult<LifecycleStatus> status_from_tag(const json::Value& tag) {
  if (const auto* text = tag.get_if<std::string>()) return lifecycle_status_from_str(*text);
  if (const auto* index = tag.get_if<std::uint64_t>()) {
    // The bound check comes before the cast, so no value outside the enum arises: 1 gives Exited,
    // while 3 is refused. The 3 in the message is written out and must follow the number of names.
    if (*index < std::size(lifecycle_names)) return static_cast<LifecycleStatus>(*index);
    return json::read_fail(json::invalid_value(json::describe_unsigned(*index), "variant index 0 <= i < 3"));
  }
  // Reached by a tag that is neither text nor an unsigned integer, such as null or true.
  return json::read_fail(json::invalid_type(json::describe(tag), "variant identifier"));
}

}  // namespace

Result<void> serialize_terminal_info(const TerminalInfo& info, json::Writer& out) {
  return message_fields::write_record(out, info);
}

void serialize_terminal_lifecycle(const TerminalLifecycle& lifecycle, json::Writer& out) {
  // No lifecycle member can be refused.
  (void)message_fields::write_tagged(out, lifecycle_kinds, lifecycle);
}

// `role` must be one of the two enumerators, as it indexes the table unchecked.
std::string_view role_name(Role role) { return role_names[static_cast<int>(role)]; }

json::ReadResult<TerminalInfo> deserialize_terminal_info(const json::Value& value) {
  // Filled in place and returned only if the whole read succeeds; a partly filled record is
  // dropped.
  TerminalInfo info;
  auto read = message_fields::read_record(value, "struct TerminalInfo", info);
  if (!read) return json::read_fail(std::move(read.error()));
  return info;
}

json::ReadResult<TerminalLifecycle> deserialize_terminal_lifecycle(const json::Value& value) {
  LifecycleStatus status = LifecycleStatus::Running;
  // The callback hands the kind out through `status`, and its error refuses the tag. Both "exited"
  // and 1 arrive here as LifecycleStatus::Exited.
  auto rest = json::split_tagged(value, "status", "internally tagged enum TerminalLifecycle",
                                 [&](const json::Value& tag) -> json::ReadResult<void> {
                                   auto named = status_from_tag(tag);
                                   if (!named) return json::read_fail(std::move(named.error()));
                                   status = *named;
                                   return {};
                                 });
  if (!rest) return json::read_fail(std::move(rest.error()));
  // The status value doubles as the variant index, so Exited selects alternative 1.
  return message_fields::read_kind<TerminalLifecycle>(lifecycle_kinds, static_cast<std::size_t>(status), *rest);
}

json::ReadResult<LifecycleStatus> lifecycle_status_from_str(std::string_view text) {
  auto index = message_fields::kind_from_tag(lifecycle_kinds, text);
  if (!index) return json::read_fail(std::move(index.error()));
  // Valid because the index comes from lifecycle_names: "failed" is at 2, which is
  // LifecycleStatus::Failed.
  return static_cast<LifecycleStatus>(*index);
}

json::ReadResult<Role> role_from_str(std::string_view text) {
  // The match is case-sensitive, so "Controller", the spelling of debug_role, is refused.
  if (text == role_names[0]) return Role::Controller;
  if (text == role_names[1]) return Role::Observer;
  return json::read_fail(json::unknown_variant(text, role_names));
}

// Accepts "observer", {"observer":null} and {"observer":{}} as the same role.
json::ReadResult<Role> deserialize_role(const json::Value& value) {
  if (const auto* text = value.get_if<std::string>()) return role_from_str(*text);
  const auto* members = value.get_if<json::Object>();
  if (!members) return json::read_fail(json::invalid_type(json::describe(value), "string or map"));
  // Refuses {} as well as several members, and so guarantees that front() below has an element.
  if (members->size() != 1) return json::read_fail(json::invalid_value("map", "map with a single key"));
  auto role = role_from_str(members->front().name);
  // The name is judged before its value, so an object wrong in both reports the unknown role.
  if (!role) return role;
  const json::Value& unit = members->front().value;
  const auto* object = unit.get_if<json::Object>();
  // `object` is null when the value is no object, hence the test before empty(). {"observer":1}
  // and {"observer":{"a":1}} both fail here.
  if (!unit.is_null() && !(object && object->empty())) {
    return json::read_fail(json::invalid_type(json::describe(unit), "unit"));
  }
  return role;
}

std::string debug_terminal_info(const TerminalInfo& info) { return message_fields::debug_record("TerminalInfo", info); }

std::string debug_terminal_lifecycle(const TerminalLifecycle& lifecycle) {
  return message_fields::debug_tagged(lifecycle_kinds, lifecycle);
}

// Capitalised for debug text only; the JSON name comes from role_name.
std::string debug_role(Role role) { return role == Role::Controller ? "Controller" : "Observer"; }

}  // namespace brindlex
