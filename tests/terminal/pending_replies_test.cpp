#include "terminal/pending_replies.h"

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

TEST(PendingRepliesTest, AFlushIsOneBufferAndLaterFlushesJoinTheNewestUntilItIsFull) {
  PendingReplies pending;
  const std::string big(pending_reply_buffer_bytes - 2, 'b');
  pending.add({"\x1b[0n", "\x1b[1;1R"});
  pending.add({"\x1b[0n"});
  pending.add({big});                     // still joins: the newest held fewer than a buffer's bytes
  pending.add({"\x1b[0n", "\x1b[2;3R"});  // starts a buffer of its own
  EXPECT_EQ(pending.bytes(), 4 + 6 + 4 + big.size() + 4 + 6);

  auto [queue, writer] = make_channel<std::string>(8);
  ASSERT_TRUE(pending.send_ready(queue));
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.bytes(), 0u);
  EXPECT_EQ(drain(writer), (std::vector<std::string>{"\x1b[0n\x1b[1;1R\x1b[0n" + big, "\x1b[0n\x1b[2;3R"}));

  // Once handed over, a buffer takes no more: the next flush starts anew.
  pending.add({"\x1b[0n"});
  ASSERT_TRUE(pending.send_ready(queue));
  EXPECT_EQ(drain(writer), std::vector<std::string>{"\x1b[0n"});
}

TEST(PendingRepliesTest, PastTheBoundTheNewestAnswersAreDroppedWhole) {
  PendingReplies pending(10);
  pending.add({"1234", "5678", "abc", "de"});  // "abc" would pass the bound: it and what follows are dropped
  pending.add({"f"});                          // it would fit, but after a gap
  EXPECT_EQ(pending.bytes(), 8u);
  EXPECT_EQ(pending.take_oldest(), "12345678");
  EXPECT_TRUE(pending.empty());

  // Handed over, the bytes no longer count: there is room again.
  pending.add({"0123456789", "x"});
  EXPECT_EQ(pending.take_oldest(), "0123456789");
  pending.add({"x"});
  EXPECT_EQ(pending.bytes(), 1u);
}

TEST(PendingRepliesTest, HandsOverWhatTheQueueHasRoomForAndKeepsTheRestInOrder) {
  PendingReplies pending;
  for (char c : {'a', 'b', 'c'}) pending.add({std::string(pending_reply_buffer_bytes, c)});
  auto [queue, writer] = make_channel<std::string>(2);

  auto sent = pending.send_ready(queue);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::Full);
  EXPECT_EQ(pending.bytes(), pending_reply_buffer_bytes);
  ASSERT_TRUE(writer.try_recv());
  ASSERT_TRUE(pending.send_ready(queue));
  EXPECT_EQ(drain(writer), (std::vector<std::string>{std::string(pending_reply_buffer_bytes, 'b'),
                                                     std::string(pending_reply_buffer_bytes, 'c')}));

  // A writer that has gone takes nothing, and nothing is kept for it.
  pending.add({"\x1b[0n"});
  writer.reset();
  sent = pending.send_ready(queue);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), SendError::Disconnected);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.bytes(), 0u);
}

}  // namespace
}  // namespace brindlex
