#include "terminal/writer_backlog.h"

#include <utility>

namespace brindlex {

namespace {

// A requester that has gone is ignored: its channel has one free slot.
void reply_with(const ReplySender<void>& reply, Result<void> result) { (void)reply.try_send(std::move(result)); }

}  // namespace

Error writer_stopped_error() { return Error("terminal writer stopped"); }

void WriterBacklog::add_answers(const std::deque<std::string>& answers) {
  if (entries_.empty() || entries_.back().reply || entries_.back().bytes.size() >= writer_backlog_answer_buffer_bytes) {
    entries_.emplace_back();
  }
  std::string& newest = entries_.back().bytes;
  for (const std::string& answer : answers) {
    if (dropping_answers_) break;
    if (answer.size() > answer_bound_ - answer_bytes_) {
      // With none waiting, no answer is kept that this one should have
      // preceded.
      dropping_answers_ = answer_bytes_ > 0;
      break;
    }
    newest += answer;
    answer_bytes_ += answer.size();
  }
  if (newest.empty()) entries_.pop_back();
}

void WriterBacklog::add_write(const Sender<std::string>& queue, std::string bytes, ReplySender<void> reply) {
  expected<void, SendError> sent = send_ready(queue);
  if (sent) sent = queue.try_send(std::move(bytes));
  if (sent) return reply_with(reply, {});
  if (sent.error() == SendError::Disconnected) return reply_with(reply, fail(writer_stopped_error()));
  if (writes_ >= writer_backlog_writes_bound || bytes.size() > writer_backlog_write_bytes_bound - write_bytes_) {
    return reply_with(reply, fail("terminal input is full: the program is not reading its input"));
  }
  ++writes_;
  write_bytes_ += bytes.size();
  entries_.push_back(Entry{std::move(bytes), std::move(reply)});
}

expected<void, SendError> WriterBacklog::send_ready(const Sender<std::string>& queue) {
  while (!entries_.empty()) {
    Entry& oldest = entries_.front();
    const std::size_t size = oldest.bytes.size();
    expected<void, SendError> sent = queue.try_send(std::move(oldest.bytes));
    if (!sent) {
      if (sent.error() == SendError::Disconnected) refuse_all(writer_stopped_error());
      return sent;
    }
    if (oldest.reply) {
      reply_with(*oldest.reply, {});
      --writes_;
      write_bytes_ -= size;
    } else {
      answer_bytes_ -= size;
      dropping_answers_ = false;
    }
    entries_.pop_front();
  }
  return {};
}

void WriterBacklog::refuse_all(const Error& error) {
  for (const Entry& entry : entries_) {
    if (entry.reply) reply_with(*entry.reply, fail(error));
  }
  entries_.clear();
  answer_bytes_ = 0;
  writes_ = 0;
  write_bytes_ = 0;
  dropping_answers_ = false;
}

}  // namespace brindlex
