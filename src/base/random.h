// Cryptographically seeded randomness (getrandom) for ids, tokens and
// tickets. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brindlex {

void fill_random(std::span<std::uint8_t> bytes);
std::uint64_t random_u64();
// 32 lowercase hexadecimal digits of a fresh 128-bit value: instance ids,
// tokens and handoff tickets.
std::string random_hex128();

}  // namespace brindlex
