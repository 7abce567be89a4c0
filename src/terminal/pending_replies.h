// PendingReplies: the emulator's answers to the child's queries on their
// way to the writer's queue, oldest first.
//
// Owned by the terminal's actor thread alone; no locking. The answers of
// one flush join one buffer, and while the writer's queue is full later
// flushes join the newest buffer until it holds pending_reply_buffer_bytes,
// so a burst of queries takes a few of the writer's buffers, not one each.
// At most `bound` bytes wait, which only matters while the child reads
// none of its input: past it an answer is dropped whole, and every later
// one with it until some of those waiting have been handed over, so that
// the child loses the newest and finds no gap among the rest.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "base/channel.h"

namespace brindlex {

inline constexpr std::size_t pending_replies_bound = 1 << 20;
inline constexpr std::size_t pending_reply_buffer_bytes = 8192;

class PendingReplies {
 public:
  explicit PendingReplies(std::size_t bound = pending_replies_bound) : bound_(bound) {}

  // Appends `answers` in order up to the first that does not fit whole
  // within the bound; it and the rest are dropped.
  void add(const std::deque<std::string>& answers);

  bool empty() const { return buffers_.empty(); }
  // Answer bytes waiting.
  std::size_t bytes() const { return bytes_; }

  // Queues the oldest buffers on `queue` while it has room, without
  // waiting. Full while some are left; Disconnected when the writer has
  // gone, and then nothing is kept, since nothing can take it any more.
  expected<void, SendError> send_ready(const Sender<std::string>& queue);
  // The oldest buffer, taken out; there must be one.
  std::string take_oldest();

 private:
  std::size_t bound_;
  std::size_t bytes_ = 0;
  bool dropping_ = false;            // an answer was dropped, and none has been handed over since
  std::deque<std::string> buffers_;  // none empty
};

}  // namespace brindlex
