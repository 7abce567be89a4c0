// TerminalEvent: what a terminal's actor sends to each of its subscribers.
// Every subscriber receives its own full copy (the copy constructor is
// clone_terminal_event).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace brindlex {

namespace events {
struct Output {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string data;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Resized {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t generation = 0;
  // VT bytes that redraw the resized screen, or why they cannot be sent: a
  // checkpoint too large for the event's frame is not made, and each
  // subscriber is told so in its place.
  Result<std::string> checkpoint;
  friend bool operator==(const Resized&, const Resized&) = default;
};
struct Exited {
  std::uint64_t final_offset = 0;
  std::optional<std::uint32_t> exit_code;  // none when waiting for the child failed
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct ControllerChanged {
  std::optional<std::string> attachment_id;  // none when nobody controls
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
}  // namespace events

using TerminalEvent = std::variant<events::Output, events::Resized, events::Exited, events::ControllerChanged,
                                   events::TitleChanged, events::ForegroundProcessChanged>;

// A full copy: bytes and texts included.
inline TerminalEvent clone_terminal_event(const TerminalEvent& event) { return event; }

inline constexpr std::size_t subscriber_queue_capacity = 1024;

}  // namespace brindlex
