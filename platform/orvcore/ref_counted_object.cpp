#include <orvcore/ref_counted_object.h>

namespace orvcore::utility {

RefCountedObject::~RefCountedObject() = default;

bool RefCountedObject::TryAddRef() const {
  std::uint32_t count = mRefCount;
  while (count != 0) {
    // A count that the destructor has raised again does not bring the object back.
    if (mRefCount.compare_exchange_weak(count, count + 1)) return !mDestroying;
  }
  return false;
}

void RefCountedObject::Release() const {
  // Read first: with the flag set, the object's owner may delete it as soon as the count is 0.
  const bool keep = mNoDelete;
  if (--mRefCount != 0 || keep || mDestroying) return;
  mDestroying = true;
  delete this;
}

}  // namespace orvcore::utility
