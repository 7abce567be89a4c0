#include "terminal/pending_replies.h"

#include <utility>

namespace brindlex {

void PendingReplies::add(const std::deque<std::string>& answers) {
  if (buffers_.empty() || buffers_.back().size() >= pending_reply_buffer_bytes) buffers_.emplace_back();
  std::string& newest = buffers_.back();
  for (const std::string& answer : answers) {
    if (dropping_) break;
    if (answer.size() > bound_ - bytes_) {
      // With none waiting, no answer is kept that this one should have
      // preceded.
      dropping_ = bytes_ > 0;
      break;
    }
    newest += answer;
    bytes_ += answer.size();
  }
  if (newest.empty()) buffers_.pop_back();
}

expected<void, SendError> PendingReplies::send_ready(const Sender<std::string>& queue) {
  while (!buffers_.empty()) {
    const std::size_t size = buffers_.front().size();
    expected<void, SendError> sent = queue.try_send(std::move(buffers_.front()));
    if (!sent) {
      if (sent.error() == SendError::Disconnected) {
        buffers_.clear();
        bytes_ = 0;
        dropping_ = false;
      }
      return sent;
    }
    buffers_.pop_front();
    bytes_ -= size;
    dropping_ = false;
  }
  return {};
}

std::string PendingReplies::take_oldest() {
  std::string oldest = std::move(buffers_.front());
  buffers_.pop_front();
  bytes_ -= oldest.size();
  dropping_ = false;
  return oldest;
}

}  // namespace brindlex
