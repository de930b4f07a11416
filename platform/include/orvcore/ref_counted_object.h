// The base of every object that is held through boost::intrusive_ptr. Any thread may take or drop
// a reference; the destructor runs on whichever thread lets go last.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include <orvcore/export.h>

namespace orvcore::utility {

class ORVPLATFORM_API RefCountedObject {
 public:
  RefCountedObject() = default;
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;
  virtual ~RefCountedObject();

  // Takes a reference unless the last one is already gone. The caller must know by other means
  // that the destructor has not finished.
  bool TryAddRef() const;

  friend void intrusive_ptr_add_ref(const RefCountedObject* object) { ++object->mRefCount; }
  friend void intrusive_ptr_release(const RefCountedObject* object) { object->Release(); }

 protected:
  mutable std::atomic<std::uint32_t> mRefCount{0};
  // Set before the deletion, so that a reference taken inside a destructor deletes nothing.
  mutable std::atomic<bool> mDestroying{false};
  // While set, a count that falls to 0 does not delete the object.
  std::atomic<bool> mNoDelete{false};

 private:
  void Release() const;
};

}  // namespace orvcore::utility
