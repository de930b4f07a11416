// The wide string type, the same on every system.
#pragma once

#include <string>

#include <orvcore/export.h>

namespace orvcore::utility {

using UTF16String = std::u16string;

// A null text gives the empty string, and a byte outside ASCII the replacement character.
ORVPLATFORM_API UTF16String AsciiToUTF16(const char* text);

}  // namespace orvcore::utility
