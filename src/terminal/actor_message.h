// ActorMessage: everything other threads send to a terminal's actor on its
// `commands` queue (capacity 128), any thread sending. Requests carry a
// one-slot reply channel that the actor answers once, unless it ends first;
// the requester then sees the channel close. detach_sender builds on the
// queue the Detach an Attachment sends when it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "protocol/query_answers.h"
#include "protocol/terminal_info.h"
#include "pty/foreground.h"
#include "subscription/attachment.h"

namespace brindlex {

template <class T>
using ReplySender = Sender<Result<T>>;

namespace messages {
struct Output {
  std::string data;  // one read of the pseudo-terminal, 1 to 8192 bytes
};
struct Eof {};
struct ReadError {
  std::string message;
};
struct WriteError {
  std::string message;
};
struct Exited {
  std::variant<std::uint32_t, std::string> result;  // exit code, or the wait error's text
};
struct Refresh {
  ReplySender<void> reply;
  // The listing's one scan of the processes, shared by all its refreshes;
  // a refresh sent without one scans for itself.
  std::shared_ptr<const ProcessTable> processes;
};
struct Write {
  ReplySender<void> reply;
  std::string data;
  std::optional<std::string> attachment_id;
};
struct Resize {
  ReplySender<void> reply;
  std::optional<std::string> attachment_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// Input with data, or a control request without.
struct Input {
  ReplySender<void> reply;
  std::string attachment_id;
  std::optional<std::string> data;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Snapshot {
  ReplySender<ScreenSnapshot> reply;
};
struct ReadRows {
  ReplySender<ScreenRows> reply;
  std::optional<std::uint16_t> rows;
};
struct Rename {
  ReplySender<void> reply;
  std::optional<std::string> title;
};
struct Replay {
  ReplySender<ReplayChunk> reply;
  std::uint64_t offset = 0;
};
struct Subscribe {
  ReplySender<AttachmentGrant> reply;
  std::string attachment_id;
  std::uint64_t offset = 0;
  Role role = Role::Observer;
  bool takeover = false;
};
struct Detach {
  std::string attachment_id;
};
}  // namespace messages

using ActorMessage =
    std::variant<messages::Output, messages::Eof, messages::ReadError, messages::WriteError, messages::Exited,
                 messages::Refresh, messages::Write, messages::Resize, messages::Input, messages::Snapshot,
                 messages::ReadRows, messages::Rename, messages::Replay, messages::Subscribe, messages::Detach>;

inline constexpr std::size_t actor_command_capacity = 128;
inline constexpr std::size_t writer_queue_capacity = 128;
// How long the release of an Attachment waits for room for its Detach.
inline constexpr std::chrono::milliseconds detach_send_wait{500};

// How an Attachment sends its Detach at release: on `commands`, waiting
// while the queue is full, but no longer than `wait`. A queue full that
// long belongs to a held actor, which must not hold the releasing thread
// as well; the Detach is then dropped, and the next delivery of an event
// finds the released detach signal, removes the subscriber and elects
// another controller if it was one. A closed queue means the actor is
// gone.
inline DetachSender detach_sender(Sender<ActorMessage> commands, std::chrono::milliseconds wait = detach_send_wait) {
  return [commands = std::move(commands), wait](const std::string& attachment_id) {
    (void)commands.send_until(messages::Detach{attachment_id}, Clock::now() + wait);
  };
}

}  // namespace brindlex
