/*
 * Widens ASCII text to UTF-16 byte by byte, giving an empty string for null and U+FFFD for each
 * byte above 0x7F.
 */
#include <orvcore/utf16_string.h>

#include <string_view>

namespace orvcore::utility {

UTF16String AsciiToUTF16(const char* text) {
  constexpr char16_t kLastAscii = 0x7F;
  constexpr char16_t kReplacementCharacter = 0xFFFD;
  UTF16String result;
  if (text == nullptr) return result;
  // As a signed char, a byte such as 0xE9 would be negative and pass the ASCII test.
  for (const unsigned char byte : std::string_view(text))
    result.push_back(byte <= kLastAscii ? char16_t{byte} : kReplacementCharacter);
  return result;
}

}  // namespace orvcore::utility
