// The handle of one rendered buffer. A host implements it; the library holds it by
// boost::shared_ptr, and may map, unmap and release it on any thread.
#pragma once

#include <orvcore/export.h>

namespace ferry {

class ORVPLATFORM_API BinaryReference {
 public:
  virtual ~BinaryReference();

  // The bytes, writable and valid until Unmap; null when there are none.
  virtual void* Map() = 0;
  virtual void Unmap(void* bytes) = 0;
};

}  // namespace ferry
