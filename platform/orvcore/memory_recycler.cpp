/*
 * Hands out aligned memory and keeps recycled blocks in a process-wide cache. Allocate rounds the
 * size up to whole granules, takes a cached block of exactly that size, and turns to operator new
 * only when there is none. Recycle must get back the size that Allocate reported in `actual`,
 * because the cache finds and counts blocks by it.
 */
#include <orvcore/memory_recycler.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include <orvcore/immortal.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size)
#define ASAN_UNPOISON_MEMORY_REGION(address, size)
#endif

namespace orvcore::utility {
namespace {

constexpr std::size_t kGranuleBytes = MemoryRecycler::kAlignmentBytes;
constexpr std::align_val_t kAlignment{kGranuleBytes};
// Leaves room for the rounding up in Allocate, which therefore cannot overflow.
constexpr std::size_t kMaxBlockBytes = std::numeric_limits<std::ptrdiff_t>::max() - kGranuleBytes;
constexpr std::size_t kMaxCachedBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxCachedBlocks = 256;  // Keeps the search short.

struct FreeAligned {
  void operator()(void* memory) const { ::operator delete(memory, kAlignment); }
};

struct Block {
  std::unique_ptr<void, FreeAligned> mMemory;
  std::size_t mBytes;
};

class BlockCache {
 public:
  // Null when no block has this size.
  void* Take(std::size_t bytes) {
    const std::lock_guard lock(mMutex);
    const auto block = std::ranges::find(mBlocks, bytes, &Block::mBytes);
    if (block == mBlocks.end()) return nullptr;
    // Released first, or erasing the entry would free the memory.
    void* const memory = block->mMemory.release();
    mBlocks.erase(block);
    mCachedBytes -= bytes;
    return memory;
  }

  void Put(Block block) {
    const std::lock_guard lock(mMutex);
    // A block larger than the whole byte limit pushes out the older ones and is then freed itself.
    mCachedBytes += mBlocks.emplace_front(std::move(block)).mBytes;
    while (mCachedBytes > kMaxCachedBytes || mBlocks.size() > kMaxCachedBlocks) FreeOldest();
  }

  // Zero empties the cache. Otherwise whole blocks go, oldest first, until enough is freed: asking
  // for 5000 with three blocks of 4096 frees two and returns 8192.
  std::size_t Purge(std::size_t bytes) {
    const std::lock_guard lock(mMutex);
    const std::size_t before = mCachedBytes;
    while (!mBlocks.empty() && (bytes == 0 || before - mCachedBytes < bytes)) FreeOldest();
    return before - mCachedBytes;
  }

 private:
  void FreeOldest() {
    mCachedBytes -= mBlocks.back().mBytes;
    mBlocks.pop_back();
  }

  // Under mMutex.
  std::mutex mMutex;
  std::list<Block> mBlocks;  // Newest first.
  std::size_t mCachedBytes = 0;
};

BlockCache& GetBlockCache() {
  static const Immortal<BlockCache> cache;
  return *cache;
}

}  // namespace

void* MemoryRecycler::Allocate(std::size_t bytes, std::size_t& actual) {
  if (bytes > kMaxBlockBytes) throw std::bad_alloc();
  // With granules of 64 bytes, for example, 65 becomes 128, and 0 becomes 64 rather than an empty
  // block.
  actual = std::max(kGranuleBytes, (bytes + kGranuleBytes - 1) / kGranuleBytes * kGranuleBytes);
  void* const block = GetBlockCache().Take(actual);
  if (block == nullptr) return ::operator new(actual, kAlignment);
  // Undoes the poisoning by Recycle. The contents are not cleared.
  ASAN_UNPOISON_MEMORY_REGION(block, actual);
  return block;
}

void MemoryRecycler::Recycle(void* block, std::size_t actual) {
  if (block == nullptr) return;
  // Otherwise the cache would hide a use after recycling from AddressSanitizer.
  ASAN_POISON_MEMORY_REGION(block, actual);
  GetBlockCache().Put({std::unique_ptr<void, FreeAligned>(block), actual});
}

std::size_t MemoryRecycler::PurgeBytes(std::size_t bytes) { return GetBlockCache().Purge(bytes); }

}  // namespace orvcore::utility
