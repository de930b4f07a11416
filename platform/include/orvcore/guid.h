// An identifier that is unique within the process. A value type; any thread may create one.
#pragma once

#include <compare>
#include <cstdint>

#include <orvcore/export.h>

namespace orvcore::utility {

class ORVPLATFORM_API Guid {
 public:
  // The empty id.
  Guid() = default;

  // Equal to no other id, the empty one included.
  static Guid CreateUnique();

  bool IsEmpty() const { return mValue == 0; }

  friend std::strong_ordering operator<=>(const Guid&, const Guid&) = default;

 private:
  std::uint64_t mValue = 0;
};

}  // namespace orvcore::utility
