/*
 * Keeps the newest output bytes in a circular buffer and serves them by absolute offset. Appending
 * advances the tail, trims the batch, grows storage if needed, writes with wraparound, and last
 * derives the head as tail minus kept size. Replay turns a requested offset into a distance from
 * the head and copies from there. Storage stays unallocated until the first non-empty append, so
 * code that takes a remainder by capacity must not run before that.
 */
#include "screen/replay_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace brindlex {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// The most bytes storage may ever hold: the limit, bounded by what memory
// can address.
std::size_t storage_limit(std::uint64_t limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() / 2));
}

}  // namespace

ReplayRing::ReplayRing(std::uint64_t limit, std::uint64_t tail_offset)
    : limit_(limit), head_offset_(tail_offset), tail_offset_(tail_offset) {}

void ReplayRing::append(std::string_view batch) {
  tail_offset_ = saturating_add(tail_offset_, batch.size());
  const std::size_t keep_limit = storage_limit(limit_);
  // With no room the output is still counted, so head and tail stay equal. This branch also keeps
  // write from dividing by a zero capacity.
  if (keep_limit == 0) {
    start_ = 0;
    size_ = 0;
  } else {
    // Bytes of the batch that would be evicted at once are never stored.
    if (batch.size() > keep_limit) batch.remove_prefix(batch.size() - keep_limit);
    reserve_for(batch.size());
    write(batch);
  }
  // With limit 4, appending "abcdef" to an empty ring at offset 0 gives tail 6, keeps "cdef" and
  // puts the head at 2.
  head_offset_ = saturating_sub(tail_offset_, size_);
}

void ReplayRing::reserve_for(std::size_t incoming) {
  const std::size_t keep_limit = storage_limit(limit_);
  // The sum cannot overflow: both parts are at most the storage limit, which is at most half of
  // size_t's range.
  const std::size_t wanted = std::min(keep_limit, size_ + incoming);
  if (wanted <= capacity_) return;
  // Capacity doubles until it suffices, but jumps to the limit once doubling would pass it: with
  // limit 100000 it goes from 65536 straight to 100000.
  std::size_t grown = capacity_ == 0 ? std::min(keep_limit, replay_ring_first_allocation) : capacity_;
  while (grown < wanted) grown = grown > keep_limit / 2 ? keep_limit : grown * 2;
  auto storage = std::make_unique_for_overwrite<char[]>(grown);
  // Copying lays the kept bytes out from index 0. It needs the old storage, capacity and start, so
  // those change only afterwards.
  copy_to(storage.get(), 0, size_);
  storage_ = std::move(storage);
  capacity_ = grown;
  start_ = 0;
}

// Writes at the end, overwriting the oldest bytes once storage is full;
// reserve_for has made room for everything that fits under the limit.
void ReplayRing::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each pass writes one run up to the physical end of storage. With capacity 4 holding "abcd"
    // from 0, writing "ef" puts it at 0, overflow is 2 and start moves to 2, so the ring reads
    // "cdef".
    const std::size_t end = (start_ + size_) % capacity_;
    const std::size_t run = std::min(bytes.size(), capacity_ - end);
    std::memcpy(storage_.get() + end, bytes.data(), run);
    bytes.remove_prefix(run);
    const std::size_t overflow = size_ + run > capacity_ ? size_ + run - capacity_ : 0;
    size_ += run - overflow;
    start_ = (start_ + overflow) % capacity_;
  }
}

std::string ReplayRing::copy(std::size_t skip, std::size_t count) const {
  if (skip >= size_) return {};
  std::string out(std::min(count, size_ - skip), '\0');
  copy_to(out.data(), skip, out.size());
  return out;
}

void ReplayRing::copy_to(char* out, std::size_t skip, std::size_t count) const {
  // Nothing to copy also covers a ring without storage, where the remainder below would divide by
  // zero.
  if (count == 0) return;
  const std::size_t first = (start_ + skip) % capacity_;
  const std::size_t run = std::min(count, capacity_ - first);
  std::memcpy(out, storage_.get() + first, run);
  std::memcpy(out + run, storage_.get(), count - run);
}

Result<ReplayChunk> replay_from_offset(const ReplayRing& ring, std::uint64_t requested) {
  const std::uint64_t tail = ring.tail_offset();
  // A request equal to the tail is valid and yields an empty chunk.
  if (requested > tail) return fail(cat("requested offset ", requested, " is beyond tail ", tail));
  const std::uint64_t available = std::max(requested, ring.head_offset());
  const auto skip = static_cast<std::size_t>(available - ring.head_offset());
  // The ring size is only an upper bound for the count, which copy cuts to what lies behind
  // `skip`. With head 2 and tail 6, a request for 1 starts at 2 and is marked truncated.
  return ReplayChunk{
      .data = ring.copy(skip, ring.size()),
      .requested_offset = requested,
      .available_offset = available,
      .end_offset = tail,
      .truncated = requested < ring.head_offset(),
  };
}

}  // namespace brindlex
