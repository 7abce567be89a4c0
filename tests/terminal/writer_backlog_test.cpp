#include "terminal/writer_backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

// Everything queued on `queue` now, oldest first.
std::vector<std::string> drain(const Receiver<std::string>& queue) {
  std::vector<std::string> out;
  while (auto bytes = queue.try_recv()) out.push_back(std::move(*bytes));
  return out;
}

TEST(WriterBacklogTest, AFlushIsOneBufferAndLaterFlushesJoinTheNewestUntilItIsFull) {
  WriterBacklog backlog;
  const std::string big(writer_backlog_answer_buffer_bytes - 2, 'b');
  backlog.add_answers({"\x1b[0n", "\x1b[1;1R"});
  backlog.add_answers({"\x1b[0n"});
  backlog.add_answers({big});                     // still joins: the newest held fewer than a buffer's bytes
  backlog.add_answers({"\x1b[0n", "\x1b[2;3R"});  // starts a buffer of its own
  EXPECT_EQ(backlog.answer_bytes(), 4 + 6 + 4 + big.size() + 4 + 6);

  auto [queue, writer] = make_channel<std::string>(8);
  ASSERT_TRUE(backlog.send_ready(queue));
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(backlog.answer_bytes(), 0u);
  EXPECT_EQ(drain(writer), (std::vector<std::string>{"\x1b[0n\x1b[1;1R\x1b[0n" + big, "\x1b[0n\x1b[2;3R"}));

  // Once handed over, a buffer takes no more: the next flush starts anew.
  backlog.add_answers({"\x1b[0n"});
  ASSERT_TRUE(backlog.send_ready(queue));
  EXPECT_EQ(drain(writer), std::vector<std::string>{"\x1b[0n"});
}

TEST(WriterBacklogTest, PastTheBoundTheNewestAnswersAreDroppedWhole) {
  WriterBacklog backlog(10);
  auto [queue, writer] = make_channel<std::string>(8);
  backlog.add_answers({"1234", "5678", "abc", "de"});  // "abc" would pass the bound: it and what follows are dropped
  backlog.add_answers({"f"});                          // it would fit, but after a gap
  EXPECT_EQ(backlog.answer_bytes(), 8u);
  ASSERT_TRUE(backlog.send_ready(queue));
  EXPECT_EQ(drain(writer), std::vector<std::string>{"12345678"});

  // Handed over, the bytes no longer count: there is room again.
  backlog.add_answers({"0123456789", "x"});
  ASSERT_TRUE(backlog.send_ready(queue));
  EXPECT_EQ(drain(writer), std::vector<std::string>{"0123456789"});
  backlog.add_answers({"x"});
  EXPECT_EQ(backlog.answer_bytes(), 1u);
}

TEST(WriterBacklogTest, HandsOverWhatTheQueueHasRoomForAndKeepsTheRestInOrder) {
  WriterBacklog backlog;
  for (char c : {'a', 'b', 'c'}) backlog.add_answers({std::string(writer_backlog_answer_buffer_bytes, c)});
  auto [queue, writer] = make_channel<std::string>(2);

  auto sent = backlog.send_ready(queue);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::Full);
  EXPECT_EQ(backlog.answer_bytes(), writer_backlog_answer_buffer_bytes);
  ASSERT_TRUE(writer.try_recv());
  ASSERT_TRUE(backlog.send_ready(queue));
  EXPECT_EQ(drain(writer), (std::vector<std::string>{std::string(writer_backlog_answer_buffer_bytes, 'b'),
                                                     std::string(writer_backlog_answer_buffer_bytes, 'c')}));

  // A writer that has gone takes nothing, and nothing is kept for it: the
  // write waiting is refused.
  ASSERT_TRUE(queue.try_send("filler") && queue.try_send("filler"));
  backlog.add_answers({"\x1b[0n"});
  auto [reply, answer] = make_channel<Result<void>>(1);
  backlog.add_write(queue, "typed", reply);
  EXPECT_EQ(backlog.writes(), 1u);
  writer.reset();
  sent = backlog.send_ready(queue);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::Disconnected);
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(backlog.answer_bytes(), 0u);
  EXPECT_EQ(backlog.writes(), 0u);
  auto refused = answer.try_recv();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().to_string(), "terminal writer stopped");
}

}  // namespace
}  // namespace brindlex
