/*
 * Allocates pool blocks from the host heap and tracks each live block with its size, tag and
 * allocation number, all under mutex_. Failures can be injected for chosen allocation numbers or
 * by a predicate on size and tag. A free of a null, unknown or wrongly tagged block prints a
 * message and aborts the process.
 */
#include "kxsim/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxsim {

// Bytes are read from low to high and unprintable ones become '.'; for example, 0x41424344 gives
// "DCBA".
std::string TagText(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

// Every call uses up one allocation number, even when it fails. A listed number is removed once
// hit, while the predicate stays in force.
bool Pool::NextAllocationFails(size_t size, uint32_t tag) {
  std::lock_guard lock(mutex_);
  const uint64_t index = sequence_++;
  auto hit = std::find(failNumbers_.begin(), failNumbers_.end(), index);
  if (hit != failNumbers_.end()) {
    failNumbers_.erase(hit);
    return true;
  }
  return failPredicate_ && failPredicate_(size, tag);
}

// Records the allocation number taken by the preceding NextAllocationFails.
void Pool::Track(void* block, size_t size, uint32_t tag) {
  std::lock_guard lock(mutex_);
  blocks_[block] = PoolBlock{block, size, tag, sequence_ - 1};
}

void Pool::Untrack(void* block) {
  std::lock_guard lock(mutex_);
  if (blocks_.erase(block) == 0) {
    std::fprintf(stderr, "kxsim: release of an object the pool does not know (%p)\n", block);
    std::abort();
  }
}

// A zero-size request still gets a distinct one-byte block. The requested bytes are filled with a
// fixed pattern instead of being zeroed.
void* Pool::Allocate(size_t size, uint32_t tag) {
  if (NextAllocationFails(size, tag)) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  std::memset(block, 0xA5, size);
  Track(block, size, tag);
  return block;
}

// A tag of 0 skips the tag comparison.
void Pool::Free(void* block, uint32_t tag) {
  if (block == nullptr) {
    std::fprintf(stderr, "kxsim: pool free of a null block\n");
    std::abort();
  }
  {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      std::fprintf(stderr, "kxsim: pool free of a block that is not allocated (%p)\n", block);
      std::abort();
    }
    if (tag != 0 && it->second.tag != tag) {
      std::fprintf(stderr, "kxsim: pool free with tag '%s' of a block tagged '%s'\n", TagText(tag).c_str(),
                   TagText(it->second.tag).c_str());
      std::abort();
    }
    blocks_.erase(it);
  }
  std::free(block);
}

void Pool::FailAllocationNumber(uint64_t index) {
  std::lock_guard lock(mutex_);
  failNumbers_.push_back(index);
}

void Pool::FailWhen(std::function<bool(size_t, uint32_t)> predicate) {
  std::lock_guard lock(mutex_);
  failPredicate_ = std::move(predicate);
}

void Pool::ClearFailures() {
  std::lock_guard lock(mutex_);
  failNumbers_.clear();
  failPredicate_ = nullptr;
}

// This counts every attempt, including the ones made to fail.
uint64_t Pool::AllocationCount() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

size_t Pool::OutstandingBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

size_t Pool::OutstandingBytes() const {
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  for (const auto& [address, block] : blocks_) bytes += block.size;
  return bytes;
}

// Sorted by allocation number, so the oldest block comes first.
std::vector<PoolBlock> Pool::Outstanding() const {
  std::lock_guard lock(mutex_);
  std::vector<PoolBlock> list;
  for (const auto& [address, block] : blocks_) list.push_back(block);
  std::sort(list.begin(), list.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.sequence < b.sequence; });
  return list;
}

std::string Pool::DescribeOutstanding() const {
  std::string text;
  for (const PoolBlock& b : Outstanding()) {
    text += "pool block tag '" + TagText(b.tag) + "' size " + std::to_string(b.size) + " (allocation #" +
            std::to_string(b.sequence) + ")\n";
  }
  return text;
}

}  // namespace kxsim
