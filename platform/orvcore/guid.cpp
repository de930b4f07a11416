/*
 * Numbers ids from an atomic counter, starting at 1, so they are unique only within one process.
 */
#include <orvcore/guid.h>

#include <atomic>

namespace orvcore::utility {

Guid Guid::CreateUnique() {
  static constinit std::atomic<std::uint64_t> lastValue{0};
  Guid id;
  id.mValue = lastValue.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

}  // namespace orvcore::utility
