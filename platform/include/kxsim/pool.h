// Tracked kernel pool with injectable allocation failure. Every block the
// drivers or the framework allocate is recorded, so a test can prove that a
// path leaks nothing, and any allocation in the sequence can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kxsim {

struct PoolBlock {
  void* address;
  size_t size;
  uint32_t tag;
  uint64_t sequence;  // index of the allocation that made it
};

class Pool {
 public:
  // Returns null when an injected failure hits this allocation. New blocks
  // are filled with 0xA5 so that bytes nobody wrote are recognisable.
  void* Allocate(size_t size, uint32_t tag);
  // `tag` 0 frees whatever the block's tag; another value must match it.
  void Free(void* block, uint32_t tag);

  // Decides whether the next allocation (of any kind, the framework's object
  // allocations included) fails, and counts it in the sequence.
  bool NextAllocationFails(size_t size, uint32_t tag);
  void Track(void* block, size_t size, uint32_t tag);
  void Untrack(void* block);

  // Fault injection: allocation number `index` (0-based, counted over the
  // whole sequence) fails. Several may be armed.
  void FailAllocationNumber(uint64_t index);
  // Every allocation for which `predicate` returns true fails.
  void FailWhen(std::function<bool(size_t size, uint32_t tag)> predicate);
  void ClearFailures();

  uint64_t AllocationCount() const;  // attempts so far, failed ones included
  size_t OutstandingBlocks() const;
  size_t OutstandingBytes() const;
  std::vector<PoolBlock> Outstanding() const;
  // One line per outstanding block, for failure messages.
  std::string DescribeOutstanding() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<void*, PoolBlock> blocks_;
  uint64_t sequence_ = 0;
  std::vector<uint64_t> failNumbers_;
  std::function<bool(size_t, uint32_t)> failPredicate_;
};

std::string TagText(uint32_t tag);

}  // namespace kxsim
