// ReplayRing: the raw output history of one terminal, addressed by absolute
// output offsets, and replay_from_offset, which copies part of it out as a
// ReplayChunk.
//
// Owned by the terminal's actor thread alone; no locking. Storage is taken
// lazily (at most 65536 bytes at first) and grows with use up to `limit`,
// so an idle terminal costs little however large its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/query_answers.h"

namespace brindlex {

inline constexpr std::size_t replay_ring_first_allocation = 65536;

class ReplayRing {
 public:
  // `tail_offset` is the offset the next byte gets; a terminal starts at 0.
  explicit ReplayRing(std::uint64_t limit, std::uint64_t tail_offset = 0);

  ReplayRing(ReplayRing&&) noexcept = default;
  ReplayRing& operator=(ReplayRing&&) noexcept = default;

  // Counts `batch` into the tail (saturating) and keeps at most `limit` of
  // the newest bytes.
  void append(std::string_view batch);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t head_offset() const { return head_offset_; }
  std::uint64_t tail_offset() const { return tail_offset_; }
  // Bytes kept now.
  std::size_t size() const { return size_; }
  // Bytes of storage taken so far.
  std::size_t capacity() const { return capacity_; }

  // Copies `count` kept bytes starting `skip` bytes after the oldest one.
  std::string copy(std::size_t skip, std::size_t count) const;

 private:
  void reserve_for(std::size_t incoming);
  void write(std::string_view bytes);
  // `count` must fit behind `skip` in what is kept.
  void copy_to(char* out, std::size_t skip, std::size_t count) const;

  std::uint64_t limit_;
  std::uint64_t head_offset_;
  std::uint64_t tail_offset_;
  // A circular buffer: `size_` bytes from `start_`, wrapping at `capacity_`.
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// The kept bytes from `requested` to the tail. Fails with "requested offset
// {requested} is beyond tail {tail}".
Result<ReplayChunk> replay_from_offset(const ReplayRing& ring, std::uint64_t requested);

}  // namespace brindlex
