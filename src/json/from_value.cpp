/*
 * Converts parsed JSON values to C++ types, with errors that name what was found and what was
 * expected. The conversions handle single values, lists and string maps, while read_record passes
 * the parts of an object or array to a list of member readers. For tagged data, split_tagged first
 * hands over the tag and returns the rest in the same shape, ready for read_record. Reading stops
 * at the first error, but the readers called before it have already run.
 */
#include "json/from_value.h"

#include <limits>

namespace brindlex::json {

namespace {

// An integer may be held as unsigned or signed, and either is accepted if it fits. With the u16
// limit, 65535 passes, 65536 and -1 are invalid values, and a string is an invalid type.
ReadResult<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max, std::string_view expecting) {
  if (const auto* n = value.get_if<std::uint64_t>()) {
    if (*n <= max) return *n;
    return read_fail(invalid_value(describe_unsigned(*n), expecting));
  }
  if (const auto* n = value.get_if<std::int64_t>()) {
    // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass the
    // u64 limit.
    if (*n >= 0 && static_cast<std::uint64_t>(*n) <= max) return static_cast<std::uint64_t>(*n);
    return read_fail(invalid_value(describe_signed(*n), expecting));
  }
  return read_fail(invalid_type(describe(value), expecting));
}

ReadResult<std::string> as_string(const Value& value, std::string_view expecting) {
  if (const auto* text = value.get_if<std::string>()) return *text;
  return read_fail(invalid_type(describe(value), expecting));
}

}  // namespace

template <>
ReadResult<std::uint16_t> as(const Value& value) {
  const auto n = as_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return read_fail(n.error());
  return static_cast<std::uint16_t>(*n);
}

template <>
ReadResult<std::uint32_t> as(const Value& value) {
  const auto n = as_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return read_fail(n.error());
  return static_cast<std::uint32_t>(*n);
}

template <>
ReadResult<std::uint64_t> as(const Value& value) {
  return as_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

template <>
ReadResult<bool> as(const Value& value) {
  if (const auto* b = value.get_if<bool>()) return *b;
  return read_fail(invalid_type(describe(value), "a boolean"));
}

template <>
ReadResult<std::string> as(const Value& value) {
  return as_string(value, "a string");
}

ReadResult<std::string> as_path(const Value& value) { return as_string(value, "path string"); }

template <>
ReadResult<std::vector<std::string>> as(const Value& value) {
  return as_list<std::string>(value, as<std::string>);
}

template <>
ReadResult<std::map<std::string, std::string>> as(const Value& value) {
  const auto* members = value.get_if<Object>();
  if (!members) return read_fail(invalid_type(describe(value), "a map"));
  std::map<std::string, std::string> map;
  for (const ObjectMember& entry : *members) {
    auto text = as<std::string>(entry.value);
    if (!text) return read_fail(std::move(text.error()));
    // A repeated key keeps its last value here, whereas read_record rejects a repeated member.
    map.insert_or_assign(entry.name, std::move(*text));
  }
  return map;
}

ReadResult<void> read_record(const Value& value, std::string_view expecting, std::initializer_list<Member> list) {
  const std::span<const Member> members(list.begin(), list.size());
  if (const auto* object = value.get_if<Object>()) {
    std::vector<bool> seen(members.size());
    for (const ObjectMember& entry : *object) {
      const std::size_t i = detail::find_member(members, entry.name);
      // An index equal to the member count means no member has this name; unknown names are
      // ignored.
      if (i == members.size()) continue;
      // Checked before the reader runs, so a second value cannot replace the first.
      if (seen[i]) return read_fail(duplicate_field(members[i].name));
      seen[i] = true;
      if (auto read = members[i].read(entry.value); !read) return read;
    }
    return detail::settle_missing(members, seen);
  }
  if (const auto* elements = value.get_if<Array>()) {
    // Array elements are matched to members by position. Take members a, b and c, with only c
    // Defaulted: [1,2] reads a and b and skips c, [1] fails at b with length 1, and [1,2,3,4]
    // fails after the loop with length 4, when all three readers have run.
    std::size_t used = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (used == elements->size() && members[i].presence == Presence::Defaulted) continue;
      if (used == elements->size()) return read_fail(invalid_length(i, with_elements(expecting, members.size())));
      if (auto read = members[i].read((*elements)[used++]); !read) return read;
    }
    if (used < elements->size()) return read_fail(invalid_length(elements->size(), elements_in_sequence(used)));
    return {};
  }
  return read_fail(invalid_type(describe(value), expecting));
}

ReadResult<Value> split_tagged(const Value& value, std::string_view tag_name, std::string_view expecting,
                               const std::function<ReadResult<void>(const Value& tag)>& on_tag) {
  if (const auto* object = value.get_if<Object>()) {
    Object rest;
    bool tagged = false;
    for (const ObjectMember& entry : *object) {
      if (entry.name != tag_name) {
        // Other entries keep their order and any duplicates, so read_record can still reject a
        // repeated member. With tag name "t", {"x":1,"t":"a","y":2} passes "a" to on_tag and
        // returns {"x":1,"y":2}.
        rest.push_back(entry);
        continue;
      }
      if (tagged) return read_fail(duplicate_field(tag_name));
      tagged = true;
      if (auto taken = on_tag(entry.value); !taken) return read_fail(std::move(taken.error()));
    }
    if (!tagged) return read_fail(missing_field(tag_name));
    return Value(std::move(rest));
  }
  if (const auto* elements = value.get_if<Array>()) {
    // In an array the tag is the first element, so ["a",1,2] leaves [1,2]. An empty array must be
    // refused here, because front() and begin() + 1 below need at least one element.
    if (elements->empty()) return read_fail(missing_field(tag_name));
    if (auto taken = on_tag(elements->front()); !taken) return read_fail(std::move(taken.error()));
    return Value(Array(elements->begin() + 1, elements->end()));
  }
  return read_fail(invalid_type(describe(value), expecting));
}

}  // namespace brindlex::json
