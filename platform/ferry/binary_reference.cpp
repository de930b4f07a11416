/*
 * Defines the base destructor, which runs after that of the host's own handle.
 */
#include <ferry/binary_reference.h>

namespace ferry {

BinaryReference::~BinaryReference() = default;

}  // namespace ferry
