// Reading typed members and records out of kept generic values, as the
// message readers do once a tagged union's tag is known.
//
// Faults found here have no place (see read_error.h): a caller inside a
// streaming read lets the enclosing container give them one; a caller after
// the whole document has been read returns them as they are. Integer
// conversions check their type's range; null reads as absent for optional
// members.
//
//   TerminalLifecycle lifecycle;
//   auto read = read_record(rest, "struct variant TerminalLifecycle::Exited",
//                           {member("exit_code", exited.exit_code)});
//
// Pure functions over the caller's values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/member.h"
#include "json/read_error.h"
#include "json/value.h"

namespace brindlex::json {

using Member = BasicMember<const Value&>;

// A member's value as `T`: std::uint16_t, std::uint32_t, std::uint64_t
// ("u16", ...), bool ("a boolean"), std::string ("a string"),
// std::vector<std::string> ("a sequence" of strings) or
// std::map<std::string, std::string> ("a map" of strings, a repeated name
// taking its later value).
template <class T>
ReadResult<T> as(const Value& value);
template <>
ReadResult<std::uint16_t> as(const Value& value);
template <>
ReadResult<std::uint32_t> as(const Value& value);
template <>
ReadResult<std::uint64_t> as(const Value& value);
template <>
ReadResult<bool> as(const Value& value);
template <>
ReadResult<std::string> as(const Value& value);
template <>
ReadResult<std::vector<std::string>> as(const Value& value);
template <>
ReadResult<std::map<std::string, std::string>> as(const Value& value);

// A string member that holds a path ("path string").
ReadResult<std::string> as_path(const Value& value);

// An array ("a sequence") whose elements `read` converts (const Value& ->
// ReadResult<T>), such as a list of records.
template <class T, class Read>
ReadResult<std::vector<T>> as_list(const Value& value, Read read) {
  const auto* elements = value.get_if<Array>();
  if (!elements) return read_fail(invalid_type(describe(value), "a sequence"));
  std::vector<T> list;
  list.reserve(elements->size());
  for (const Value& element : *elements) {
    auto converted = read(element);
    if (!converted) return read_fail(std::move(converted.error()));
    list.push_back(std::move(*converted));
  }
  return list;
}

// A member read into `target` by `read` (const Value& -> ReadResult<T>).
template <class T, class Read>
Member member(std::string_view name, T& target, Read read) {
  return {name, Presence::Required, [&target, read](const Value& value) -> ReadResult<void> {
            auto result = read(value);
            if (!result) return read_fail(std::move(result.error()));
            target = std::move(*result);
            return {};
          }};
}

// An optional member: missing or null leaves `target` empty.
template <class T, class Read>
Member member(std::string_view name, std::optional<T>& target, Read read) {
  return {name, Presence::Optional, [&target, read](const Value& value) -> ReadResult<void> {
            if (value.is_null()) {
              target.reset();
              return {};
            }
            auto result = read(value);
            if (!result) return read_fail(std::move(result.error()));
            target = std::move(*result);
            return {};
          }};
}

template <class T>
Member member(std::string_view name, T& target) {
  return member(name, target, as<T>);
}

template <class T>
Member member(std::string_view name, std::optional<T>& target) {
  return member(name, target, as<T>);
}

// A list member that reads as empty when missing (null is still refused).
template <class T>
Member defaulted_member(std::string_view name, T& target) {
  Member read = member(name, target);
  read.presence = Presence::Defaulted;
  return read;
}

// A record kept as an object (unknown members skipped unchecked, repeated
// ones refused, missing ones settled in declaration order) or as an array
// of its member values in declaration order ("invalid length {k}, expected
// {expecting} with {n} elements"; a surplus: "invalid length {t}, expected
// {n} elements in sequence"). Another value: "invalid type: {found},
// expected {expecting}".
ReadResult<void> read_record(const Value& value, std::string_view expecting, std::initializer_list<Member> members);

// A tagged union kept as a generic value: `on_tag` gets the tag's value
// (whatever its kind) as soon as it is met; the other members, or the
// elements after the tag, are returned for reading as the kind.
ReadResult<Value> split_tagged(const Value& value, std::string_view tag_name, std::string_view expecting,
                               const std::function<ReadResult<void>(const Value& tag)>& on_tag);

}  // namespace brindlex::json
