/*
 * Converts bytes to base64 text and back, and on decoding stops at the first check that fails.
 * Decoding runs in two stages: full groups go through a tight loop that refuses padding, then the
 * final group goes to a helper that checks padding, length and leftover bits. Both stages share
 * one lookup table built at compile time from the encoding alphabet, and they append to the same
 * output, which is returned only if both succeed.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace brindlex {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so unlisted bytes, '=' among them, need a marker outside 0 to 63.
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Error(cat("Invalid symbol ", static_cast<unsigned>(byte), ", offset ", offset, "."));
}

// The last group of up to four characters, where padding may stand.
Result<void> decode_last_group(std::string_view text, std::size_t start, std::string& out) {
  std::uint32_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '=') {
      // Padding belongs only after the second or third symbol of a group.
      if (i - start < 2) return fail(invalid_symbol(i, byte));
      if (padding++ == 0) first_padding = i;
      continue;
    }
    // The fault named is the first '=', not the symbol after it: "QQ=Q" reports offset 2.
    if (padding > 0) return fail(invalid_symbol(first_padding, '='));
    if (decode_table[byte] == invalid) return fail(invalid_symbol(i, byte));
    last_symbol = byte;
    // Symbols fill the word from the top bit down, at shifts 26, 20, 14 and 8, so the decoded
    // bytes start at bit 24.
    bits |= std::uint32_t{decode_table[byte]} << (26 - 6 * symbols);
    ++symbols;
  }
  if (!text.empty() && symbols < 2) return fail(cat("Invalid input length: ", start + symbols));
  if ((padding + symbols) % 4 != 0) return fail("Invalid padding");
  const std::size_t bytes = symbols * 6 / 8;
  // A canonical text leaves the bits beyond the last whole byte zero.
  if ((bits & (~std::uint32_t{0} >> (bytes * 8))) != 0) {
    return fail(cat("Invalid last symbol ", static_cast<unsigned>(last_symbol), ", offset ", start + symbols - 1, "."));
  }
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(bits >> (24 - 8 * i)));
  return {};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(base64_encoded_size(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending over their
    // neighbours.
    const std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x41 yields 16 and 16, hence "QQ==".
    std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const std::size_t remainder = text.size() % 4;
  // A stray last byte (a line break, say) is named before anything else.
  if (remainder == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && decode_table[last] == invalid) return fail(invalid_symbol(text.size() - 1, last));
  }
  // Every group but the last is four symbols without padding.
  std::size_t whole = text.size() - remainder;
  // Holds back a complete final group, since it may carry padding; empty text stays at zero.
  if (remainder == 0 && whole >= 4) whole -= 4;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      const auto byte = static_cast<unsigned char>(text[j]);
      if (decode_table[byte] == invalid) return fail(invalid_symbol(j, byte));
      group = group << 6 | decode_table[byte];
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
    out.push_back(static_cast<char>(group));
  }
  RETURN_IF_ERROR(decode_last_group(text, whole, out));
  return out;
}

}  // namespace brindlex
