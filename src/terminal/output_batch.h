// Output batching: the actor gathers the reader's chunks so that a fast
// child costs one ring append, one emulator feed and one event per batch.
//
// A batch closes once it holds output_batch_bytes, when no chunk is waiting
// output_batch_window after its first one (the deadline never moves), or
// when a message of another kind arrives; that message is handed back to be
// served next. The stop signal is not watched: the wait is bounded anyway.
// Actor thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/channel.h"
#include "terminal/actor_message.h"

namespace brindlex {

inline constexpr std::size_t output_batch_bytes = 8192;
inline constexpr std::chrono::milliseconds output_batch_window{1};

struct OutputBatch {
  std::string bytes;
  std::optional<ActorMessage> next;  // the message of another kind that closed the batch
};

// `first` is the data of the Output message just taken from `commands`.
OutputBatch collect_output_batch(const Receiver<ActorMessage>& commands, std::string first);

}  // namespace brindlex
