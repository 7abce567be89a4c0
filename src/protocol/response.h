// What the daemon sends back: the sixteen Response kinds, the answers to
// requests and the events of a subscription, with their JSON and debug
// forms.
//
// The daemon alone writes responses and the client alone reads them; the
// framing is in message_frames.h. A Response owns all its members and
// refers to nothing of the daemon's state; base64 texts travel unchecked.
// Plain values; the functions are pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "json/writer.h"
#include "protocol/frame.h"
#include "protocol/terminal_info.h"

namespace brindlex {

namespace responses {

struct Owned {
  friend bool operator==(const Owned&, const Owned&) = default;
};
struct Handoff {
  std::string ticket;
  std::uint64_t expires_at = 0;  // wall-clock milliseconds since the Unix epoch
  friend bool operator==(const Handoff&, const Handoff&) = default;
};
struct Pong {
  std::string instance_id;
  std::uint32_t pid = 0;
  std::uint32_t protocol = 0;
  std::vector<std::string> features;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Created {
  TerminalInfo terminal;
  friend bool operator==(const Created&, const Created&) = default;
};
struct Terminals {
  std::vector<TerminalInfo> terminals;
  friend bool operator==(const Terminals&, const Terminals&) = default;
};
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Snapshot {
  TerminalInfo terminal;
  std::string text;
  std::string checkpoint_base64;
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Rows {
  TerminalInfo terminal;
  std::vector<std::string> lines;
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  friend bool operator==(const Rows&, const Rows&) = default;
};
struct Replay {
  std::uint64_t requested_offset = 0;
  std::uint64_t available_offset = 0;
  std::uint64_t end_offset = 0;
  bool truncated = false;
  std::string data_base64;
  friend bool operator==(const Replay&, const Replay&) = default;
};
struct Attached {
  TerminalInfo terminal;
  Role role = Role::Observer;
  std::uint64_t generation = 0;
  std::uint64_t requested_offset = 0;
  std::uint64_t available_offset = 0;
  std::uint64_t end_offset = 0;
  bool truncated = false;
  std::string replay_base64;
  friend bool operator==(const Attached&, const Attached&) = default;
};
struct Resized {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t generation = 0;
  std::string checkpoint_base64;
  friend bool operator==(const Resized&, const Resized&) = default;
};
struct Exited {
  std::optional<std::uint32_t> exit_code;
  std::uint64_t final_offset = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct ControllerChanged {
  std::optional<std::string> attachment_id;  // none: nobody controls the terminal
  std::uint64_t generation = 0;
  friend bool operator==(const ControllerChanged&, const ControllerChanged&) = default;
};
struct TitleChanged {
  std::string title;
  friend bool operator==(const TitleChanged&, const TitleChanged&) = default;
};
struct ForegroundProcessChanged {
  std::optional<std::string> process;
  friend bool operator==(const ForegroundProcessChanged&, const ForegroundProcessChanged&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace responses

// Room in a resized event's frame for everything but the checkpoint's
// base64: the type, the largest numbers and the member names and quotes.
inline constexpr std::size_t resized_json_reserve = 256;
// The most checkpoint bytes a resized event can carry in one frame.
inline constexpr std::size_t max_resized_checkpoint = base64_capacity(max_frame_payload - resized_json_reserve);

// The kinds in declaration order, which is also the order of the names in
// the reader's "unknown variant" message. Resized to ForegroundProcessChanged
// travel only as events on a subscription.
using Response =
    std::variant<responses::Owned, responses::Handoff, responses::Pong, responses::Created, responses::Terminals,
                 responses::Ok, responses::Snapshot, responses::Rows, responses::Replay, responses::Attached,
                 responses::Resized, responses::Exited, responses::ControllerChanged, responses::TitleChanged,
                 responses::ForegroundProcessChanged, responses::Error>;

// The `type` value of the response's kind: "ok", "controller_changed", ...
std::string_view response_type(const Response& response);

// Appends the compact object, the tag first. A TerminalInfo whose `cwd` is
// not UTF-8 fails with "path contains invalid UTF-8 characters" and leaves
// `out` as it was.
Result<void> serialize_response(const Response& response, std::string& out);

// The payload of one frame as exactly one response. Faults of the text and
// of the tag carry their place; faults of the kind's members carry none.
// What follows the document is looked at only once the response has been
// read without fault.
Result<Response> deserialize_response(std::string_view payload);

// "Ok", "Exited { exit_code: Some(0), final_offset: 4096 }".
std::string debug_response(const Response& response);

}  // namespace brindlex
