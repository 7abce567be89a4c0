// The members of one message kind or record as a table of (name, reference)
// pairs, from which it is written as JSON, read (from kept generic values or
// from the stream) and shown as a debug text. Requests, responses, the
// TerminalInfo with its lifecycle kinds and the Registration describe each
// kind or record once, in a `fields` function found by argument-dependent
// lookup in its own namespace, so that the forms cannot drift apart.
//
//   static auto fields(kind_of<Write> auto& w) {
//     return std::tuple{field("id", w.id), field("attachment_id", w.attachment_id)};
//   }
//
// A table refers to one message and lives for one call. Header-only
// templates over the caller's values; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_text.h"
#include "base/error.h"
#include "json/from_value.h"
#include "json/read_error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "protocol/terminal_info.h"

namespace brindlex::message_fields {

template <class T>
struct Field {
  std::string_view name;
  T& value;
};
// A text member that holds path bytes: refused on writing unless UTF-8.
template <class T>
struct PathField {
  std::string_view name;
  T& value;
};
// A list member that reads as empty when missing.
template <class T>
struct DefaultedField {
  std::string_view name;
  T& value;
};

template <class T>
Field<T> field(std::string_view name, T& value) {
  return {name, value};
}
template <class T>
PathField<T> path_field(std::string_view name, T& value) {
  return {name, value};
}
template <class T>
DefaultedField<T> defaulted_field(std::string_view name, T& value) {
  return {name, value};
}

// `T` is the kind `K`, const or not: one `fields` serves reading and writing.
template <class T, class K>
concept kind_of = std::same_as<std::remove_const_t<T>, K>;

// The names of a tagged union's kinds, by variant index.
struct Kinds {
  std::string_view tag_member;              // "op", "type"
  std::string_view union_name;              // "Request"
  std::span<const std::string_view> tags;   // "ping", ... in JSON
  std::span<const std::string_view> names;  // "Ping", ... in debug texts
};

// --- writing

template <std::unsigned_integral N>
requires(!std::same_as<N, bool>) Result<void> write_value(json::Writer& out, N number) {
  out.unsigned_number(number);
  return {};
}
inline Result<void> write_value(json::Writer& out, bool value) {
  out.boolean(value);
  return {};
}
inline Result<void> write_value(json::Writer& out, const std::string& text) {
  out.string(text);
  return {};
}
inline Result<void> write_value(json::Writer& out, const std::vector<std::string>& texts) {
  out.string_list(texts);
  return {};
}
inline Result<void> write_value(json::Writer& out, const std::map<std::string, std::string>& map) {
  out.begin_object();
  for (const auto& [name, value] : map) out.key(name).string(value);
  out.end_object();
  return {};
}
inline Result<void> write_value(json::Writer& out, Role role) {
  out.string(role_name(role));
  return {};
}
inline Result<void> write_value(json::Writer& out, const TerminalLifecycle& lifecycle) {
  serialize_terminal_lifecycle(lifecycle, out);
  return {};
}
inline Result<void> write_value(json::Writer& out, const TerminalInfo& info) {
  return serialize_terminal_info(info, out);
}
inline Result<void> write_value(json::Writer& out, const std::vector<TerminalInfo>& infos) {
  out.begin_array();
  for (const TerminalInfo& info : infos) {
    RETURN_IF_ERROR(serialize_terminal_info(info, out));
  }
  out.end_array();
  return {};
}
template <class T>
Result<void> write_value(json::Writer& out, const std::optional<T>& value) {
  if (!value) {
    out.null();
    return {};
  }
  return write_value(out, *value);
}

template <class T>
Result<void> write_field(json::Writer& out, Field<T> member) {
  out.key(member.name);
  return write_value(out, member.value);
}
template <class T>
Result<void> write_field(json::Writer& out, PathField<T> member) {
  out.key(member.name);
  return out.path(member.value);
}
template <class T>
Result<void> write_field(json::Writer& out, DefaultedField<T> member) {
  out.key(member.name);
  return write_value(out, member.value);
}

// Whether a member can be written, known before anything is: only a path
// can be refused.
template <class T>
Result<void> check_field(Field<T>) {
  return {};
}
template <class T>
Result<void> check_field(PathField<T> member) {
  return json::check_path(member.value);
}
template <class T>
Result<void> check_field(DefaultedField<T>) {
  return {};
}

// Every member in table order, after the opening brace that the caller
// wrote; on a failure the text written so far is of no use.
template <class Table>
Result<void> write_fields(json::Writer& out, const Table& members) {
  Result<void> written;
  std::apply([&](const auto&... member) { (void)(... && (written = write_field(out, member))); }, members);
  if (!written) return written;
  out.end_object();
  return {};
}

// The record as an object. A path member that is not UTF-8 fails with
// "path contains invalid UTF-8 characters" before anything is written.
template <class Record>
Result<void> write_record(json::Writer& out, const Record& record) {
  const auto members = fields(record);
  Result<void> checked;
  std::apply([&](const auto&... member) { (void)(... && (checked = check_field(member))); }, members);
  if (!checked) return checked;
  out.begin_object();
  return write_fields(out, members);
}

// The tagged object: the tag first, then every member in table order. On a
// failure the text written so far is of no use.
template <class Variant>
Result<void> write_tagged(json::Writer& out, const Kinds& kinds, const Variant& message) {
  out.begin_object().key(kinds.tag_member).string(kinds.tags[message.index()]);
  return std::visit([&](const auto& kind) { return write_fields(out, fields(kind)); }, message);
}

// --- reading

template <class T>
json::Member read_member(Field<T> member) {
  return json::member(member.name, member.value);
}
inline json::Member read_member(Field<Role> member) {
  return json::member(member.name, member.value, deserialize_role);
}
inline json::Member read_member(Field<TerminalLifecycle> member) {
  return json::member(member.name, member.value, deserialize_terminal_lifecycle);
}
inline json::Member read_member(Field<TerminalInfo> member) {
  return json::member(member.name, member.value, deserialize_terminal_info);
}
inline json::Member read_member(Field<std::vector<TerminalInfo>> member) {
  return json::member(member.name, member.value, [](const json::Value& value) {
    return json::as_list<TerminalInfo>(value, deserialize_terminal_info);
  });
}
template <class T>
json::Member read_member(PathField<T> member) {
  return json::member(member.name, member.value, json::as_path);
}
template <class T>
json::Member read_member(DefaultedField<T> member) {
  return json::defaulted_member(member.name, member.value);
}

// The record from a kept object or array form; faults have no place.
template <class Record>
json::ReadResult<void> read_record(const json::Value& kept, std::string_view expecting, Record& record) {
  return std::apply([&](auto... member) { return json::read_record(kept, expecting, {read_member(member)...}); },
                    fields(record));
}

// The Reader's typed read of each kind of member that the stream reads.
inline auto stream_read(std::type_identity<std::string>) { return &json::Reader::read_text; }
inline auto stream_read(std::type_identity<std::uint16_t>) { return &json::Reader::read_u16; }
inline auto stream_read(std::type_identity<std::uint32_t>) { return &json::Reader::read_u32; }
inline auto stream_read(std::type_identity<std::uint64_t>) { return &json::Reader::read_u64; }
inline auto stream_read(std::type_identity<bool>) { return &json::Reader::read_bool; }
inline auto stream_read(std::type_identity<std::vector<std::string>>) { return &json::Reader::read_string_list; }

template <class T>
json::StreamMember read_stream_member(Field<T> member) {
  return json::stream_member(member.name, member.value, stream_read(std::type_identity<T>()));
}
template <class T>
json::StreamMember read_stream_member(PathField<T> member) {
  return json::stream_member(member.name, member.value, &json::Reader::read_path);
}
template <class T>
json::StreamMember read_stream_member(DefaultedField<T> member) {
  return json::defaulted_stream_member(member.name, member.value, stream_read(std::type_identity<T>()));
}

// The record at the reader's place, an object or the array form; faults
// carry their place.
template <class Record>
json::ReadResult<void> read_record(json::Reader& reader, std::string_view expecting, Record& record) {
  return std::apply([&](auto... member) { return reader.read_record(expecting, {read_stream_member(member)...}); },
                    fields(record));
}

// The variant index of the kind that `tag` names, exactly.
inline json::ReadResult<std::size_t> kind_from_tag(const Kinds& kinds, std::string_view tag) {
  for (std::size_t i = 0; i < kinds.tags.size(); ++i) {
    if (kinds.tags[i] == tag) return i;
  }
  return json::read_fail(json::unknown_variant(tag, kinds.tags));
}

namespace detail {

template <class Variant, std::size_t I>
json::ReadResult<Variant> read_alternative(const Kinds& kinds, const json::Value& kept) {
  std::variant_alternative_t<I, Variant> kind{};
  const std::string expecting = "struct variant " + std::string(kinds.union_name) + "::" + std::string(kinds.names[I]);
  if (auto read = read_record(kept, expecting, kind); !read) return json::read_fail(std::move(read.error()));
  return Variant(std::in_place_index<I>, std::move(kind));
}

template <class Variant, std::size_t... I>
json::ReadResult<Variant> read_kind(const Kinds& kinds, std::size_t index, const json::Value& kept,
                                    std::index_sequence<I...>) {
  using ReadOne = json::ReadResult<Variant> (*)(const Kinds&, const json::Value&);
  static constexpr ReadOne readers[] = {&read_alternative<Variant, I>...};
  return readers[index](kinds, kept);
}

}  // namespace detail

// The kind at `index` read from the members (an object) or the elements
// after the tag (an array) kept by the tagged reader. Faults have no place.
template <class Variant>
json::ReadResult<Variant> read_kind(const Kinds& kinds, std::size_t index, const json::Value& kept) {
  return detail::read_kind<Variant>(kinds, index, kept, std::make_index_sequence<std::variant_size_v<Variant>>());
}

// The tagged union at the reader's place: the tag read as soon as it is met,
// the other members kept as generic values and then read as the tag's kind.
// Faults of the text and the tag carry their place, those of the kind's
// members none.
template <class Variant>
json::ReadResult<Variant> read_tagged(json::Reader& reader, const Kinds& kinds) {
  std::size_t index = 0;
  auto kept = reader.read_tagged(kinds.tag_member, "internally tagged enum " + std::string(kinds.union_name),
                                 [&](std::string_view tag) -> json::ReadResult<void> {
                                   auto found = kind_from_tag(kinds, tag);
                                   if (!found) return json::read_fail(std::move(found.error()));
                                   index = *found;
                                   return {};
                                 });
  if (!kept) return json::read_fail(std::move(kept.error()));
  return read_kind<Variant>(kinds, index, *kept);
}

// --- debug texts

template <std::unsigned_integral N>
requires(!std::same_as<N, bool>) std::string debug_value(N number) { return std::to_string(number); }
inline std::string debug_value(bool value) { return debug_bool(value); }
inline std::string debug_value(const std::string& text) { return debug_quoted(text); }
inline std::string debug_value(Role role) { return debug_role(role); }
inline std::string debug_value(const TerminalLifecycle& lifecycle) { return debug_terminal_lifecycle(lifecycle); }
inline std::string debug_value(const TerminalInfo& info) { return debug_terminal_info(info); }
inline std::string debug_value(const std::vector<std::string>& texts) {
  return debug_list(texts, [](const std::string& text) { return debug_quoted(text); });
}
inline std::string debug_value(const std::vector<TerminalInfo>& infos) {
  return debug_list(infos, debug_terminal_info);
}
inline std::string debug_value(const std::map<std::string, std::string>& map) {
  std::string text = "{";
  for (const auto& [name, value] : map) {
    if (text.size() > 1) text += ", ";
    text += debug_quoted(name) + ": " + debug_quoted(value);
  }
  return text + "}";
}
template <class T>
std::string debug_value(const std::optional<T>& value) {
  return debug_optional(value, [](const T& inner) { return debug_value(inner); });
}

template <template <class> class F, class T>
void debug_field(DebugRecord& record, F<T> member) {
  record.member(member.name, debug_value(member.value));
}

// "Name { member: value, ... }", or the name alone without members.
template <class Record>
std::string debug_record(std::string_view name, const Record& record) {
  DebugRecord text(name);
  std::apply([&](auto... member) { (debug_field(text, member), ...); }, fields(record));
  return text.finish();
}

template <class Variant>
std::string debug_tagged(const Kinds& kinds, const Variant& message) {
  return std::visit([&](const auto& kind) { return debug_record(kinds.names[message.index()], kind); }, message);
}

}  // namespace brindlex::message_fields
