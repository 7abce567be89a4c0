/*
 * Exercises a byte ring that keeps the newest output up to a limit and addresses it by offsets
 * counted from the start of the output. Appending moves the tail forward and, once the limit is
 * reached, the head as well; replay_from_offset then returns what is still held from an offset on
 * and tells whether older bytes were lost. The tests cover allocation, eviction, the offsets at
 * both ends and saturation, and finish with a randomized comparison against a plain string.
 */
#include "screen/replay_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace brindlex {
namespace {

// Bytes whose value depends on their output offset, so a misplaced copy
// shows.
std::string pattern(std::uint64_t from, std::size_t length) {
  std::string out(length, '\0');
  // 251 is prime, so the values repeat only after 251 offsets, and a copy shifted by any distance
  // that is not a multiple of 251 differs in each byte.
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((from + i) * 131 % 251);
  return out;
}

TEST(ReplayRingTest, AllocatesLazilyAndGrowsUpToItsLimit) {
  ReplayRing large(2097152);
  EXPECT_EQ(large.capacity(), 0u);
  large.append("x");
  EXPECT_EQ(large.capacity(), 65536u);
  large.append(pattern(1, 70000));
  // 70001 bytes no longer fit the first allocation. The size of the growth step is left open here;
  // only the limit is exact.
  EXPECT_GT(large.capacity(), 65536u);
  large.append(pattern(70001, 3000000));
  EXPECT_EQ(large.capacity(), 2097152u);

  // A limit below the first allocation size is allocated whole.
  ReplayRing small(100);
  small.append(pattern(0, 5));
  EXPECT_EQ(small.capacity(), 100u);

  ReplayRing none(0);
  none.append(pattern(0, 8192));
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(ReplayRingTest, BudgetZeroKeepsNothing) {
  ReplayRing ring(0);
  for (int i = 0; i < 3; ++i) {
    ring.append(pattern(0, 1000));
    EXPECT_EQ(ring.head_offset(), ring.tail_offset());
  }
  // Offsets advance although nothing is kept: three batches of 1000 put head and tail at 3000.
  // Asking for 2999 has lost a byte, asking for 3000 has not.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{2999}, std::uint64_t{3000}}) {
    auto chunk = replay_from_offset(ring, offset);
    ASSERT_TRUE(chunk) << offset;
    EXPECT_EQ(chunk->data, "");
    EXPECT_EQ(chunk->available_offset, 3000u);
    EXPECT_EQ(chunk->end_offset, 3000u);
    EXPECT_EQ(chunk->truncated, offset < 3000);
  }
}

TEST(ReplayRingTest, EvictsOldestBytesBeyondTheBudget) {
  ReplayRing ring(2097152);
  std::uint64_t written = 0;
  while (written < 2097152 + 10) {
    // The limit is 256 batches of 8192, so a last batch of 10 bytes remains, and it pushes out
    // exactly the 10 oldest.
    const std::size_t n = std::min<std::uint64_t>(8192, 2097152 + 10 - written);
    ring.append(pattern(written, n));
    written += n;
  }
  EXPECT_EQ(ring.head_offset(), 10u);
  EXPECT_EQ(ring.tail_offset(), 2097162u);

  auto chunk = replay_from_offset(ring, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data.size(), 2097152u);
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes.
  EXPECT_TRUE(chunk->data == pattern(10, 2097152));
  EXPECT_EQ(chunk->requested_offset, 0u);
  EXPECT_EQ(chunk->available_offset, 10u);
  EXPECT_EQ(chunk->end_offset, 2097162u);
  EXPECT_TRUE(chunk->truncated);
}

TEST(ReplayRingTest, ReplayAtAndBeyondTheTail) {
  ReplayRing ring(64);
  ring.append("hello");
  auto at_tail = replay_from_offset(ring, 5);
  ASSERT_TRUE(at_tail);
  EXPECT_EQ(*at_tail, (ReplayChunk{"", 5, 5, 5, false}));

  auto middle = replay_from_offset(ring, 2);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, (ReplayChunk{"llo", 2, 2, 5, false}));

  auto beyond = replay_from_offset(ring, 6);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "requested offset 6 is beyond tail 5");
}

TEST(ReplayRingTest, BatchLargerThanTheLimitKeepsItsNewestBytes) {
  ReplayRing ring(10);
  ring.append("abc");
  ring.append("0123456789ABCDEF");
  // 3 + 16 = 19 bytes were written and 10 are kept, so the head is at 19 - 10 = 9.
  EXPECT_EQ(ring.head_offset(), 9u);
  auto chunk = replay_from_offset(ring, 0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "6789ABCDEF");
  EXPECT_EQ(chunk->available_offset, 9u);
}

TEST(ReplayRingTest, OffsetsSaturateAtTheLargestValue) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Ten bytes from max - 5 would end past the largest value. The tail stops at max and the head is
  // counted back from there, so max - 3 yields the last three bytes.
  ReplayRing ring(100, max - 5);
  ring.append("0123456789");
  EXPECT_EQ(ring.tail_offset(), max);
  EXPECT_EQ(ring.head_offset(), max - 10);
  auto chunk = replay_from_offset(ring, max - 3);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "789");
  EXPECT_EQ(chunk->end_offset, max);
}

// Random batch sizes against a plain string that keeps the same history:
// wrap-around, growth and eviction must all agree with it.
TEST(ReplayRingTest, MatchesAPlainHistoryAcrossWrapsAndGrowth) {
  // Batches run up to 8999 bytes, so the small limits are often exceeded by a single batch, while
  // 100000 lies above the first allocation of 65536 and forces growth.
  for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{4096}, std::uint64_t{100000}}) {
    // Seeded with the limit, so a failure repeats on the next run.
    std::mt19937 random(static_cast<std::uint32_t>(limit));
    ReplayRing ring(limit);
    std::string history;
    for (int i = 0; i < 300; ++i) {
      const std::string batch = pattern(history.size(), random() % 9000);
      history += batch;
      ring.append(batch);
      const std::uint64_t kept = std::min<std::uint64_t>(limit, history.size());
      ASSERT_EQ(ring.head_offset(), history.size() - kept) << limit;
      // The + 1 includes the tail itself as an offset and avoids a division by zero while the
      // history is empty.
      const std::uint64_t from = random() % (history.size() + 1);
      auto chunk = replay_from_offset(ring, from);
      ASSERT_TRUE(chunk);
      const std::uint64_t available = std::max(from, ring.head_offset());
      ASSERT_TRUE(chunk->data == history.substr(available)) << "limit " << limit << " pass " << i;
    }
  }
}

}  // namespace
}  // namespace brindlex
