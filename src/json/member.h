// The members of a record as its readers see them: a name, what a missing
// member means, and how its value is read into the caller's record.
//
// The same table drives reading from the stream (Reader::read_record, with
// places) and from a kept generic value (read_record in from_value.h). The
// members of a table refer to the caller's targets and live as long as one
// read. Any thread; a table is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "json/read_error.h"

namespace brindlex::json {

enum class Presence {
  Required,   // missing: "missing field `{name}`"
  Optional,   // missing or null: absent; in the array form it must be given
  Defaulted,  // missing: the target keeps its default, in the array form too
};

template <class Source>
struct BasicMember {
  std::string_view name;
  Presence presence;
  std::function<ReadResult<void>(Source)> read;
};

namespace detail {

template <class Source>
std::size_t find_member(std::span<const BasicMember<Source>> members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return i;
  }
  return members.size();
}

// After the object's last member: the first required member not met, in
// declaration order, fails.
template <class Source>
ReadResult<void> settle_missing(std::span<const BasicMember<Source>> members, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!seen[i] && members[i].presence == Presence::Required) return read_fail(missing_field(members[i].name));
  }
  return {};
}

}  // namespace detail

}  // namespace brindlex::json
