/*
 * Checks what the code reports about the processor against the compiler's builtins, and the
 * helpers for the SSE and x87 control words against known bit patterns. The control words belong
 * to the running thread and outlast a test, so a fixture saves them before each test and puts them
 * back afterwards. The remaining tests need no such care: they look up cache descriptors in
 * made-up register values.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

#include <orvplayer/pipeline/dsp/cpu_features.h>
#include <orvplayer/pipeline/dsp/floating_point_control.h>

namespace orvplayer {
namespace {

TEST(CpuFeaturesTest, AgreeWithTheCompilersOwnQueries) {
  unsigned long long mask = 0;
  unsigned int registers[4] = {};
  EXPECT_EQ(GetCpuFeatures(nullptr, registers), kPrimitiveNullPointer);
  ASSERT_EQ(GetCpuFeatures(&mask, registers), kPrimitiveDone);
  ProcessorRecord record{};
  // A marker: filling in the record must leave this field alone.
  record.mReserved = 77;
  GetProcessorRecord(&record);

  const struct {
    unsigned long long mBit;
    std::uint32_t mRecorded;
    bool mPresent;
  } features[] = {{0x01, record.mMmx, __builtin_cpu_supports("mmx") != 0},
                  {0x02, record.mSse, __builtin_cpu_supports("sse") != 0},
                  {0x04, record.mSse2, __builtin_cpu_supports("sse2") != 0},
                  {0x08, record.mSse3, __builtin_cpu_supports("sse3") != 0},
                  {0x10, record.mSsse3, __builtin_cpu_supports("ssse3") != 0},
                  {0x20, record.mMovbe, __builtin_cpu_supports("movbe") != 0},
                  {0x40, record.mSse41, __builtin_cpu_supports("sse4.1") != 0},
                  {0x80, record.mSse42, __builtin_cpu_supports("sse4.2") != 0}};
  for (const auto& [bit, recorded, present] : features) {
    EXPECT_EQ((mask & bit) != 0, present) << bit;
    EXPECT_EQ(HasCpuFeatures(bit), present) << bit;
    EXPECT_EQ(recorded, present) << bit;
  }
  EXPECT_EQ(record.mLeaf1Edx, registers[3]);
  EXPECT_EQ(record.m64BitMode, 1u);
  EXPECT_EQ(record.mReserved, 77u);
}

TEST(CpuFeaturesTest, FindsTheFirstTableEntryAmongValidDescriptorBytes) {
  // The order of the table decides, not that of the registers: in the first case both 0x7D and
  // 0x49 are present, and 20 comes first in the table. A register with its top bit set does not
  // count, so the second case falls back to 30. The low byte of the first register is no
  // descriptor: 0x01 finds nothing there, and 0x02 in that place gives -1 in spite of the 0x7D.
  const CacheDescriptor table[] = {{0x01, 10}, {0x149, 20}, {0x7D, 30}, {0, 0}};
  const struct {
    unsigned int mRegisters[4];
    int mValue;
  } cases[] = {{{0x7D01, 0, 0, 0x49000000}, 20},
               {{0x7D01, 0, 0, 0x80000049}, 30},
               {{0x0001, 0, 0, 0}, -1},
               {{0x7D02, 0, 0, 0}, -1}};
  for (const auto& [registers, value] : cases)
    EXPECT_EQ(FindCacheDescriptor(table, registers), value);
}

class FloatingPointControlTest : public testing::Test {
 protected:
  void TearDown() override {
    // Pending exceptions go first: with a flag still set, a control word that unmasks it would
    // trap at the next x87 instruction.
    TakeX87Status();
    SetX87Control(mX87Control);
    SetSseControl(mSseControl);
  }

  const std::uint16_t mX87Control = GetX87Control();
  const std::uint32_t mSseControl = GetSseControl();
};

TEST_F(FloatingPointControlTest, SseUpdatesTouchOnlyTheirBitsAndReturnTheOldWord) {
  ResetSseControl();
  // Only the bits in the second argument change: 0x1F80 becomes 0x9F80, which the next call
  // returns as the old word.
  EXPECT_EQ(UpdateSseControl(0xFFFF, 0x8000), 0x1F80u);
  EXPECT_EQ(SetSseRounding(0x4000), 0x9F80u);
  EXPECT_EQ(ResetSseControl(), 0xDF80u);
  EXPECT_EQ(GetSseControl(), 0x1F80u);
  // The answer is 1 although bit 0x40 of the word, which turns the mode on, is clear: it tells
  // what the processor can do.
  EXPECT_EQ(HasDenormalsAreZero(), 1);
}

TEST_F(FloatingPointControlTest, X87UpdatesTouchOnlyTheirBits) {
  SetX87Control(0x037F);
  // Of 0xF400 only 0x0400 passes the mask, which makes the word 0x077F.
  EXPECT_EQ(UpdateX87Control(0xF400, 0x0C00), 0x037F);
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
  SetX87ControlIfDifferent(0x0800, 0x0C00);
  EXPECT_EQ(GetX87Control(), 0x0B7F);
}

TEST_F(FloatingPointControlTest, ThePortableControlWordConvertsBothWays) {
  const struct {
    std::uint32_t mPortable;
    std::uint16_t mX87;
  } cases[] = {{0x8001F, 0x033F}, {0x90110, 0x0603}, {0x20208, 0x0804},
               {0x00304, 0x0F08}, {0x40002, 0x1310}, {0x00001, 0x0320}};
  // Some of the words below unmask exceptions, so none may be pending.
  TakeX87Status();
  for (const auto& [portable, x87] : cases) {
    EXPECT_EQ(UpdatePortableX87Control(portable, ~0u), portable);
    // Leaves out the reserved bits of the control word, which may read as 1.
    EXPECT_EQ(GetX87Control() & 0x1F3F, x87);
    // An empty mask changes nothing, so this reads the word back in its portable form.
    EXPECT_EQ(UpdatePortableX87Control(~0u, 0), portable);
  }
}

TEST_F(FloatingPointControlTest, TheStatusShowsAnExceptionUntilItIsTaken) {
  TakeX87Status();
  // Volatile keeps the compiler from working out the division itself, and long double brings it to
  // the x87 unit.
  volatile long double value = 0;
  value = 1 / value;
  EXPECT_EQ(GetPortableX87Status(), kFloatZeroDivide);
  EXPECT_EQ(TakePortableX87Status(), kFloatZeroDivide);
  EXPECT_EQ(GetPortableX87Status(), 0u);
}

TEST_F(FloatingPointControlTest, ClassifiesDoubles) {
  using Limits = std::numeric_limits<double>;
  // All of them have the sign bit set, which must not affect the outcome.
  for (const double value : {-0.0, Limits::lowest(), -Limits::infinity(), -Limits::quiet_NaN()}) {
    EXPECT_EQ(IsDoubleNan(value), std::isnan(value)) << value;
    EXPECT_EQ(IsDoubleFinite(value), std::isfinite(value)) << value;
  }
}

}  // namespace
}  // namespace orvplayer
