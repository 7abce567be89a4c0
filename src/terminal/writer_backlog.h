// WriterBacklog: the bytes for the child that found the writer's queue
// full, oldest first, on their way to it: the emulator's answers to the
// child's queries and the clients' writes and input, each write with its
// requester's reply.
//
// Owned by the terminal's actor thread alone; no locking. They wait here,
// not in the actor's send, so that a child that reads nothing holds up
// none of the terminal's other requests. A write is answered when its
// bytes are handed to the writer's queue, as a write that waited for room
// would be, so its client still feels the child's pace.
//
// The answers of one flush join one buffer, and while they wait later
// flushes join the newest answer buffer until it holds
// writer_backlog_answer_buffer_bytes, so a burst of queries takes a few of
// the writer's buffers, not one each; answers that come after a write
// never join a buffer ahead of it. Answers and writes are bounded apart,
// which only matters while the child reads none of its input. At most
// `answer_bound` bytes of answers wait: past it an answer is dropped
// whole, and every later one with it until some of those waiting have
// been handed over, so that the child loses the newest and finds no gap
// among the rest. At most writer_backlog_writes_bound writes, or
// writer_backlog_write_bytes_bound bytes of them, wait: past that a write
// is refused at once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "terminal/actor_message.h"

namespace brindlex {

inline constexpr std::size_t writer_backlog_answer_bound = 1 << 20;
inline constexpr std::size_t writer_backlog_answer_buffer_bytes = 8192;
inline constexpr std::size_t writer_backlog_writes_bound = 128;
inline constexpr std::size_t writer_backlog_write_bytes_bound = 8 << 20;

// "terminal writer stopped": the writer has ended and its queue is closed.
Error writer_stopped_error();

class WriterBacklog {
 public:
  explicit WriterBacklog(std::size_t answer_bound = writer_backlog_answer_bound) : answer_bound_(answer_bound) {}

  // Appends the answers of one flush in order, those within the bound.
  void add_answers(const std::deque<std::string>& answers);
  // Hands `bytes` to `queue` and answers `reply` at once when nothing
  // waits and the queue has room; else the write waits behind everything
  // waiting, or is refused with "terminal input is full: the program is
  // not reading its input" past the bound. A writer that has gone refuses
  // it with writer_stopped_error().
  void add_write(const Sender<std::string>& queue, std::string bytes, ReplySender<void> reply);

  bool empty() const { return entries_.empty(); }
  std::size_t answer_bytes() const { return answer_bytes_; }
  std::size_t writes() const { return writes_; }

  // Hands the oldest entries to `queue` while it has room, without
  // waiting, answering each write as it goes. Full while some are left;
  // Disconnected when the writer has gone, and then every waiting write is
  // refused with writer_stopped_error() and nothing is kept, since nothing
  // can take it any more.
  expected<void, SendError> send_ready(const Sender<std::string>& queue);
  // Refuses every waiting write with `error` and drops everything.
  void refuse_all(const Error& error);

 private:
  struct Entry {
    std::string bytes;
    std::optional<ReplySender<void>> reply;  // a write's; none for answers, which are never empty
  };

  std::size_t answer_bound_;
  std::size_t answer_bytes_ = 0;
  std::size_t writes_ = 0;
  std::size_t write_bytes_ = 0;
  bool dropping_answers_ = false;  // an answer was dropped, and none has been handed over since
  std::deque<Entry> entries_;
};

}  // namespace brindlex
