// The generic JSON value: what a reader keeps of members whose meaning is
// known only later (the members of a tagged union whose tag may come last).
//
// Numbers keep the reader's three kinds: a non-negative integer within 64
// bits is unsigned, a negative one within 64 bits signed, anything else
// (fraction, exponent, beyond 64 bits) a double. An object keeps its
// members in document order with repeated names kept, so that record
// readers can refuse duplicates and map readers let the later one win.
// A Value owns everything in it; copies share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brindlex::json {

struct Null {
  friend bool operator==(Null, Null) = default;
};

class Value;
struct ObjectMember;
using Array = std::vector<Value>;
using Object = std::vector<ObjectMember>;

class Value {
 public:
  using Data = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() = default;  // null
  template <class T>
  requires std::is_constructible_v<Data, T&&> Value(T&& data) : data_(std::forward<T>(data)) {}

  const Data& data() const { return data_; }
  Data& data() { return data_; }

  // The alternative `T`, or null when the value holds another.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  bool is_null() const { return std::holds_alternative<Null>(data_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Data data_;
};

struct ObjectMember {
  std::string name;
  Value value;

  friend bool operator==(const ObjectMember&, const ObjectMember&) = default;
};

}  // namespace brindlex::json
