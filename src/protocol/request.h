// What a client asks of the daemon: the Envelope (the daemon's token and
// one Request), the sixteen request kinds, and their JSON and debug forms.
//
// The client alone writes envelopes and the daemon alone reads them; the
// framing is in message_frames.h. A Request owns all its members; base64
// texts travel unchecked and are decoded where the request is carried out.
// Plain values; the functions are pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "json/read_error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/terminal_info.h"

namespace brindlex {

namespace requests {

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Own {
  std::string instance_id;
  std::optional<std::string> ticket;
  friend bool operator==(const Own&, const Own&) = default;
};
struct PrepareHandoff {
  friend bool operator==(const PrepareHandoff&, const PrepareHandoff&) = default;
};
struct Create {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;  // path bytes; only UTF-8 can be sent
  std::string title;
  std::string group_id;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Create&, const Create&) = default;
};
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Write {
  std::uint64_t id = 0;
  std::optional<std::string> attachment_id;
  std::string data_base64;
  friend bool operator==(const Write&, const Write&) = default;
};
struct Resize {
  std::uint64_t id = 0;
  std::optional<std::string> attachment_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct Control {
  std::uint64_t id = 0;
  std::string attachment_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Control&, const Control&) = default;
};
struct Input {
  std::uint64_t id = 0;
  std::string attachment_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string data_base64;
  friend bool operator==(const Input&, const Input&) = default;
};
struct Snapshot {
  std::uint64_t id = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct ReadRows {
  std::uint64_t id = 0;
  std::optional<std::uint16_t> rows;  // none: as many as the screen has
  friend bool operator==(const ReadRows&, const ReadRows&) = default;
};
struct Rename {
  std::uint64_t id = 0;
  std::optional<std::string> title;  // none, like "", clears the user title
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Replay {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const Replay&, const Replay&) = default;
};
struct Subscribe {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::string attachment_id;
  Role role = Role::Observer;
  bool takeover = false;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Terminate {
  std::uint64_t id = 0;
  friend bool operator==(const Terminate&, const Terminate&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

}  // namespace requests

// The kinds in declaration order, which is also the order of the names in
// the reader's "unknown variant" message.
using Request = std::variant<requests::Ping, requests::Own, requests::PrepareHandoff, requests::Create, requests::List,
                             requests::Write, requests::Resize, requests::Control, requests::Input, requests::Snapshot,
                             requests::ReadRows, requests::Rename, requests::Replay, requests::Subscribe,
                             requests::Terminate, requests::Shutdown>;

struct Envelope {
  std::string token;
  Request request;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The `op` value of the request's kind: "ping", "read_rows", ...
std::string_view request_op(const Request& request);
// The variant index of the kind that `op` names, exactly, case included;
// else "unknown variant `{op}`, expected one of `ping`, ...".
json::ReadResult<std::size_t> request_op_from_str(std::string_view op);

// --- JSON

// Appends the compact envelope, {"token":...,"request":{"op":...,...}}.
// A `cwd` that is not UTF-8 fails with "path contains invalid UTF-8
// characters" and leaves `out` as it was.
Result<void> serialize_envelope(const Envelope& envelope, std::string& out);
// The request object alone; on a failure the text written is of no use.
Result<void> serialize_request(const Request& request, json::Writer& out);

// The whole payload as exactly one envelope (white space around it only).
// Every fault carries its place in the payload.
Result<Envelope> deserialize_envelope(std::string_view payload);
// The request at the reader's place: the tag as soon as it is met, the
// other members kept as generic values, then read as the tag's kind. Faults
// of the kind's members come without a place; the enclosing envelope gives
// them one.
json::ReadResult<Request> deserialize_request(json::Reader& reader);

// "Write { id: 7, attachment_id: None, data_base64: \"aGk=\" }", "Ping".
std::string debug_request(const Request& request);

}  // namespace brindlex
