/*
 * Reads and changes the calling thread's floating-point settings, which sit in two separate
 * places: the SSE control register and the x87 control word. Updates read the old word, replace
 * the masked bits and write it back. The portable functions translate the x87 words through one
 * table, kSpellings, which serves both directions.
 */
#include <orvplayer/pipeline/dsp/floating_point_control.h>

#include <xmmintrin.h>

#include <bit>
#include <span>

namespace orvplayer {
namespace {

constexpr std::uint32_t kSseDenormalsAreZero = 0x40;
constexpr std::uint64_t kDoubleSignBit = 0x8000'0000'0000'0000;
constexpr std::uint64_t kDoubleExponentBits = 0x7FF0'0000'0000'0000;

// One value of a field, as the x87 words and as the portable form spell it.
struct Spelling {
  // An entry applies when the masked bits equal the value exactly, which lets a field of several
  // bits have an entry for zero, as 24-bit precision does.
  std::uint32_t mX87Mask;
  std::uint32_t mX87;
  std::uint32_t mPortableMask;
  std::uint32_t mPortable;
};

constexpr Spelling Flag(std::uint32_t x87, std::uint32_t portable) {
  return {x87, x87, portable, portable};
}

// The exceptions come first, being all that the status word has. A value with no bit set in the
// x87 word needs an entry only when its portable form has one.
constexpr std::size_t kNumExceptions = 6;
constexpr Spelling kSpellings[] = {
    Flag(0x01, kFloatInvalid),
    Flag(0x02, kFloatDenormal),
    Flag(0x04, kFloatZeroDivide),
    Flag(0x08, kFloatOverflow),
    Flag(0x10, kFloatUnderflow),
    Flag(0x20, kFloatInexact),
    {0x0300, 0x0000, kFloatPrecisionMask, kFloatPrecision24},
    {0x0300, 0x0200, kFloatPrecisionMask, kFloatPrecision53},
    {0x0300, 0x0300, kFloatPrecisionMask, kFloatPrecision64},
    {0x0C00, 0x0400, kFloatRoundingMask, kFloatRoundDown},
    {0x0C00, 0x0800, kFloatRoundingMask, kFloatRoundUp},
    {0x0C00, 0x0C00, kFloatRoundingMask, kFloatRoundTowardZero},
    Flag(0x1000, kFloatInfinityControl),
};
constexpr std::span kExceptionSpellings = std::span(kSpellings).first<kNumExceptions>();

// For 0x037F the six exception entries and the one for 64-bit precision match. Rounding is 0 there
// and adds nothing, and bits that no entry covers are dropped.
std::uint32_t ToPortable(std::uint16_t word, std::span<const Spelling> spellings) {
  std::uint32_t portable = 0;
  for (const Spelling& spelling : spellings) {
    if ((word & spelling.mX87Mask) == spelling.mX87) portable |= spelling.mPortable;
  }
  return portable;
}

// Builds the word from zero, so bits that no entry covers come out clear.
std::uint16_t ToX87Control(std::uint32_t portable) {
  std::uint32_t word = 0;
  for (const Spelling& spelling : kSpellings) {
    if ((portable & spelling.mPortableMask) == spelling.mPortable) word |= spelling.mX87;
  }
  return static_cast<std::uint16_t>(word);
}

// With old 0x037F, and value and mask both 0x0C00, the result is 0x0F7F. The cast is needed
// because 16-bit operands are promoted to int.
template <class Word>
Word ReplaceBits(Word old, Word value, Word mask) {
  return static_cast<Word>((old & ~mask) | (value & mask));
}

std::uint64_t GetMagnitudeBits(double value) {
  return std::bit_cast<std::uint64_t>(value) & ~kDoubleSignBit;
}

}  // namespace

std::uint32_t GetSseControl() { return _mm_getcsr(); }

// Setting a reserved bit faults, and the denormals-are-zero bit is reserved on processors where
// HasDenormalsAreZero returns 0.
void SetSseControl(std::uint32_t control) { _mm_setcsr(control); }

std::uint32_t ResetSseControl() { return UpdateSseControl(kSseControlDefault, ~0u); }

std::uint32_t UpdateSseControl(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t old = GetSseControl();
  SetSseControl(ReplaceBits(old, value, mask));
  return old;
}

std::uint32_t SetSseRounding(std::uint32_t rounding) {
  return UpdateSseControl(rounding, kSseRoundingMask);
}

// FXSAVE writes 512 bytes to a 16-byte aligned address, with the mask of usable SSE control bits
// at byte 28, after seven words. The area starts zeroed, and a mask of 0 counts as no support.
int HasDenormalsAreZero() {
  struct alignas(16) SavedState {
    std::uint32_t mBefore[7];
    std::uint32_t mSseControlMask;
    std::uint32_t mAfter[120];
  } state{};
  static_assert(sizeof(state) == 512);
  asm volatile("fxsave %0" : "+m"(state));
  return (state.mSseControlMask & kSseDenormalsAreZero) != 0;
}

std::uint16_t GetX87Control() {
  std::uint16_t control;
  asm volatile("fnstcw %0" : "=m"(control));
  return control;
}

void SetX87Control(std::uint16_t control) { asm volatile("fldcw %0" : : "m"(control)); }

std::uint16_t UpdateX87Control(std::uint16_t value, std::uint16_t mask) {
  const std::uint16_t old = GetX87Control();
  SetX87Control(ReplaceBits(old, value, mask));
  return old;
}

// Bits of value outside mask can never compare equal, so a value that has some is written on every
// call, those bits included.
void SetX87ControlIfDifferent(std::uint16_t value, std::uint16_t mask) {
  if ((GetX87Control() & mask) != value) UpdateX87Control(value, mask | value);
}

std::uint16_t GetX87Status() {
  std::uint16_t status;
  asm volatile("fnstsw %0" : "=m"(status));
  return status;
}

// The status must be read before FNCLEX, which clears the exception flags.
std::uint16_t TakeX87Status() {
  const std::uint16_t status = GetX87Status();
  asm volatile("fnclex");
  return status;
}

// Returns the new setting in portable form, whereas UpdateX87Control returns the old word.
std::uint32_t UpdatePortableX87Control(std::uint32_t value, std::uint32_t mask) {
  const std::uint32_t portable = ReplaceBits(ToPortable(GetX87Control(), kSpellings), value, mask);
  SetX87Control(ToX87Control(portable));
  return portable;
}

// Only the exception entries may be used here, since the status word has condition codes and the
// stack top where the control word has precision and rounding.
std::uint32_t GetPortableX87Status() { return ToPortable(GetX87Status(), kExceptionSpellings); }

std::uint32_t TakePortableX87Status() { return ToPortable(TakeX87Status(), kExceptionSpellings); }

// Infinity has all exponent bits set and a zero fraction, so a larger magnitude is a NaN and a
// smaller one is finite. Comparing integers raises no floating-point exception.
int IsDoubleNan(double value) { return GetMagnitudeBits(value) > kDoubleExponentBits; }

int IsDoubleFinite(double value) { return GetMagnitudeBits(value) < kDoubleExponentBits; }

}  // namespace orvplayer
