#include "ghostty/zero_width.h"

#include <algorithm>
#include <array>
#include <bitset>

namespace brindlex {
namespace {

constexpr std::size_t block_bits = 8;  // blocks of 256 code points
constexpr std::size_t block_count = (0x10FFFF >> block_bits) + 1;

// Which blocks hold a zero-width code point at all: most text (ASCII,
// CJK) is told apart without a search.
std::bitset<block_count> blocks_with_zero_width() {
  std::bitset<block_count> blocks;
  for (std::size_t i = 0; i < zero_width_range_count; ++i) {
    for (char32_t block = zero_width_ranges[i].first >> block_bits; block <= zero_width_ranges[i].last >> block_bits;
         ++block) {
      blocks.set(block);
    }
  }
  return blocks;
}

}  // namespace

bool is_zero_width(char32_t code_point) {
  static const std::bitset<block_count> blocks = blocks_with_zero_width();
  if (code_point > 0x10FFFF || !blocks.test(code_point >> block_bits)) return false;
  const auto* end = zero_width_ranges + zero_width_range_count;
  const auto* range = std::upper_bound(zero_width_ranges, end, code_point,
                                       [](char32_t c, const unicode::CodePointRange& r) { return c < r.first; });
  return range != zero_width_ranges && code_point <= (range - 1)->last;
}

}  // namespace brindlex
