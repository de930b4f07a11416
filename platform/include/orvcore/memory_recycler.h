// A bounded, process-wide cache of byte blocks, for buffers whose sizes recur. Any thread may call
// it but the device thread: it locks and allocates.
#pragma once

#include <cstddef>

#include <orvcore/export.h>

namespace orvcore::utility {

class ORVPLATFORM_API MemoryRecycler {
 public:
  static constexpr std::size_t kAlignmentBytes = 64;

  // Returns an uninitialised block, or throws std::bad_alloc. Its usable size, `actual`, is at
  // least `bytes` and depends on nothing else.
  static void* Allocate(std::size_t bytes, std::size_t& actual);

  // Takes a block back. A null block is ignored.
  static void Recycle(void* block, std::size_t actual);

  // Frees cached blocks until at least `bytes` are given back; 0 frees them all. Returns the number
  // of bytes freed.
  static std::size_t PurgeBytes(std::size_t bytes);
};

}  // namespace orvcore::utility
