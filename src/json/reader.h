// The streaming JSON reader: one pass over a byte buffer that the caller
// owns, with the exact faults, texts and places of the system's JSON rules.
//
// Message readers drive it with typed reads. A document is read by one
// read_* call for its top value and then finish(), which refuses anything
// but white space after it. Nesting of arrays and objects is limited to 127
// levels across the whole document, counted by every read that enters one;
// skip_value() alone has no limit and never recurses.
//
// Where faults get their place: a fault of the text carries the place where
// the reader found it. A fault of meaning made by a caller (wrong kind,
// unknown variant) has none; the read_container/read_record/read_tagged
// call that sees it coming out of its visitor first steps over white space
// and the closing bracket if that comes next, and then gives it the place
// reached. A caller that finds a fault right after a read (an unknown tag
// just read) places it itself with fix_position().
//
//   Reader reader(payload);
//   Envelope envelope;
//   auto read = reader.read_record("struct Envelope", {
//       stream_member("token", envelope.token, &Reader::read_text),
//       stream_member("request", envelope.request, read_request)});
//   if (read) read = reader.finish();
//
// A tagged message (a request, a response) is read with read_tagged, which
// hands over the tag as soon as it is read and keeps the other members as a
// generic value; the kind's members are then read from that value with
// json::read_record (from_value.h). Faults of that second step have no
// place: inside a streaming record (a request inside an envelope) the
// record gives them one when it ends; at the top (a response) they stay
// without, as the protocol wants.
//
// Not thread-safe: one reader serves one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/member.h"
#include "json/read_error.h"
#include "json/value.h"

namespace brindlex::json {

class Reader;
class ObjectReader;
class ArrayReader;

using StreamMember = BasicMember<Reader&>;

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}
  // The input must outlive the reader: no temporary strings.
  template <class T>
  requires std::is_same_v<T, std::string> Reader(T&&)
  = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Only white space may follow: else "trailing characters".
  ReadResult<void> finish();

  // Any value, kept generically.
  ReadResult<Value> read_value();
  // A string; another kind fails with "invalid type: {found}, expected
  // {expecting}".
  ReadResult<std::string> read_string(std::string_view expecting);
  ReadResult<std::string> read_text() { return read_string("a string"); }
  ReadResult<std::string> read_path() { return read_string("path string"); }
  // An integer no larger than `max`: a larger or a negative one fails with
  // "invalid value: integer `{n}`, expected {expecting}", a float with
  // "invalid type: floating point `{x}`, ...".
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expecting);
  ReadResult<std::uint16_t> read_u16();
  ReadResult<std::uint32_t> read_u32();
  ReadResult<std::uint64_t> read_u64();
  ReadResult<bool> read_bool();
  // An array of strings.
  ReadResult<std::vector<std::string>> read_string_list();
  // Checks and steps over one value of any depth without keeping it.
  ReadResult<void> skip_value();

  using ObjectVisitor = std::function<ReadResult<void>(ObjectReader&)>;
  using ArrayVisitor = std::function<ReadResult<void>(ArrayReader&)>;
  // An object, handed to `on_object`, or an array, handed to `on_array`; a
  // visitor left empty makes that kind a wrong type, as is every other
  // value: "invalid type: {found}, expected {expecting}".
  ReadResult<void> read_container(std::string_view expecting, const ObjectVisitor& on_object,
                                  const ArrayVisitor& on_array);

  // A record as an object (members in any order, unknown ones skipped,
  // repeated ones refused, missing ones settled in declaration order) or as
  // an array of the member values in declaration order. Too few values
  // fail with "invalid length {k}, expected {expecting} with {n} elements";
  // a surplus leaves the array open, so that its end fails with "trailing
  // characters" or "trailing comma".
  ReadResult<void> read_record(std::string_view expecting, std::initializer_list<StreamMember> members);

  // A tagged union: an object with a member `tag_name` anywhere among the
  // others, or an array whose first element is the tag. The tag must be a
  // string ("invalid type: ..., expected variant identifier") and is handed
  // to `on_tag` as soon as it is read; a fault from `on_tag` is placed just
  // past the tag. Every other member is kept in document order (an Object),
  // or every element after the tag (an Array), and returned. A missing tag
  // fails with "missing field `{tag_name}`", a second one with "duplicate
  // field `{tag_name}`".
  ReadResult<Value> read_tagged(std::string_view tag_name, std::string_view expecting,
                                const std::function<ReadResult<void>(std::string_view tag)>& on_tag);

  // `error` placed where the reader is now, unless it has a place.
  ReadError fix_position(ReadError error) const;
  // The place after the bytes taken so far.
  Position position() const;

 private:
  friend class ObjectReader;
  friend class ArrayReader;
  using Number = std::variant<std::uint64_t, std::int64_t, double>;

  std::optional<unsigned char> peek() const;
  std::optional<unsigned char> next();
  void eat() { ++index_; }
  std::optional<unsigned char> skip_whitespace();
  Position position_of(std::size_t index) const;
  ReadError error(Syntax fault) const;
  ReadError peek_error(Syntax fault) const;
  ReadError peek_invalid_type(std::string_view expecting);
  bool enter();
  void leave() { ++remaining_depth_; }

  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<Number> parse_number(bool positive);
  ReadResult<Number> parse_long_integer(bool positive, std::size_t start);
  ReadResult<double> parse_fraction(bool positive, bool zero, std::size_t start);
  ReadResult<double> parse_exponent(bool positive, bool zero, std::size_t start);
  ReadResult<double> convert_float(bool positive, std::size_t start);
  ReadResult<std::string> parse_string();
  ReadResult<void> parse_escape(std::string& out);
  ReadResult<void> parse_unicode_escape(std::string& out);
  ReadResult<std::uint16_t> parse_hex_escape();
  ReadResult<void> skip_string();
  ReadResult<void> skip_number();
  ReadResult<void> skip_exponent();
  ReadResult<std::optional<unsigned char>> next_in_container(bool& first, unsigned char close, Syntax at_eof,
                                                             Syntax missing_comma);
  ReadResult<void> end_array();
  ReadResult<void> end_object();

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

// The members of one object being read; made by Reader::read_container.
class ObjectReader {
 public:
  // The next member's name, or nullopt at the closing brace (which the
  // container reader then takes).
  ReadResult<std::optional<std::string>> next_name();
  // Steps over the ':' after a name; the value is then read from reader().
  ReadResult<void> colon();
  Reader& reader() { return reader_; }

 private:
  friend class Reader;
  explicit ObjectReader(Reader& reader) : reader_(reader) {}
  Reader& reader_;
  bool first_ = true;
};

// The elements of one array being read; made by Reader::read_container.
class ArrayReader {
 public:
  // True when another element follows (then read it from reader()), false
  // at the closing bracket.
  ReadResult<bool> next();
  Reader& reader() { return reader_; }

 private:
  friend class Reader;
  explicit ArrayReader(Reader& reader) : reader_(reader) {}
  Reader& reader_;
  bool first_ = true;
};

// A member of a streaming record read into `target` by `read`, a callable
// taking the Reader and giving ReadResult<T> (a member function of Reader
// such as &Reader::read_u32 will do).
template <class T, class Read>
StreamMember stream_member(std::string_view name, T& target, Read read) {
  return {name, Presence::Required, [&target, read](Reader& reader) -> ReadResult<void> {
            auto value = std::invoke(read, reader);
            if (!value) return read_fail(std::move(value.error()));
            target = std::move(*value);
            return {};
          }};
}

// As stream_member, for a list that reads as empty when missing.
template <class T, class Read>
StreamMember defaulted_stream_member(std::string_view name, T& target, Read read) {
  StreamMember member = stream_member(name, target, std::move(read));
  member.presence = Presence::Defaulted;
  return member;
}

}  // namespace brindlex::json
