/*
 * Runs each vector primitive beside a plain standard algorithm and compares the results bit for
 * bit, at each of the four dispatch levels. The level is shared state that the primitives consult,
 * so the fixture selects it before a test and returns it to 0 afterwards. The last test counts on
 * that 0 when it checks the selectors themselves.
 */
#include <orvplayer/pipeline/dsp/vector_primitives.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace orvplayer {
namespace {

// The index is the dispatch level, the value a processor type that selects it.
constexpr int kTypeForLevel[] = {0, 32, 33, 35};
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Random bits, with the awkward floats mixed in.
template <class T>
std::vector<T> Noise(std::size_t length) {
  // Zeros of both signs, a quiet and a signalling NaN, infinity and the smallest denormal.
  constexpr std::uint32_t kAwkward[] = {0, 0x80000000, 0x7FC01234, 0xFFA00001, 0x7F800000, 1};
  // Seeded with the length, so a failure repeats with the same data.
  std::mt19937 random(static_cast<unsigned>(length));
  std::vector<T> values(length);
  for (T& value : values) {
    // About one value in three is an awkward one. Narrower types take just the first bytes of the
    // bits.
    const auto bits = static_cast<std::uint32_t>(random() % 3 ? random() : kAwkward[random() % 6]);
    std::memcpy(&value, &bits, sizeof(T));
  }
  return values;
}

// Compares whole arrays, so that a stray write beside the range shows.
template <class T>
void ExpectSameBitsAt(int length, auto primitive, auto plain) {
  // Four starting offsets vary the alignment, and at least four elements behind the range catch
  // writes past its end.
  for (int offset = 0; offset < 4; ++offset) {
    std::vector<T> actual = Noise<T>(offset + length + 4);
    std::vector<T> expected = actual;
    ASSERT_EQ(primitive(actual.data() + offset, length), kPrimitiveDone);
    plain(std::span(expected).subspan(offset, length));
    // Compares bytes, because a NaN never equals itself and -0 equals 0.
    ASSERT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(T)), 0)
        << sizeof(T) << "-byte elements, length " << length << ", offset " << offset;
  }
}

template <class T>
void ExpectSameBits(auto primitive, auto plain) {
  // Goes through short lengths one by one, so that loops working in blocks meet many different
  // remainders.
  for (int length = 1; length <= 70; ++length) ExpectSameBitsAt<T>(length, primitive, plain);
  ExpectSameBitsAt<T>(1025, primitive, plain);
}

class DispatchLevelTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { SelectCpuDispatchLevelForType(kTypeForLevel[GetParam()]); }
  void TearDown() override { SelectCpuDispatchLevelForType(0); }
};

TEST_P(DispatchLevelTest, Reverses) {
  const auto inPlace = [](auto* data, int length) { return ReverseElements(data, length); };
  const auto copied = [](auto* data, int length) {
    // The source has to be a separate copy, as the result is written over the data.
    const std::vector from(data, data + length);
    return CopyReversed(from.data(), data, length);
  };
  ExpectSameBits<float>(ReverseSamples, std::ranges::reverse);
  ExpectSameBits<std::uint8_t>(inPlace, std::ranges::reverse);
  ExpectSameBits<std::uint16_t>(inPlace, std::ranges::reverse);
  ExpectSameBits<std::uint8_t>(copied, std::ranges::reverse);
  ExpectSameBits<std::uint16_t>(copied, std::ranges::reverse);
  ExpectSameBits<std::uint32_t>(copied, std::ranges::reverse);
}

TEST_P(DispatchLevelTest, Scales) {
  // A gain of 1 must leave every bit as it is, where a multiplication would turn a signalling NaN
  // into a quiet one. A gain of zero gives +0 throughout, even for NaN, infinity and negative
  // samples, and a NaN gain writes the same NaN everywhere.
  const std::pair<float, float (*)(float)> cases[] = {
      {0.3f, [](float sample) { return sample * 0.3f; }},
      {-3.0f, [](float sample) { return sample * -3.0f; }},
      {1.0f, [](float sample) { return sample; }},
      {-0.0f, [](float) { return 0.0f; }},
      {kNan, [](float) { return kNan; }}};
  for (const auto& gain : cases) {
    SCOPED_TRACE(gain.first);
    ExpectSameBits<float>(
        [&](float* data, int length) { return ScaleSamples(gain.first, data, length); },
        [&](std::span<float> data) { std::ranges::transform(data, data.begin(), gain.second); });
  }
}

TEST_P(DispatchLevelTest, ZeroesALargeArray) {
  ExpectSameBitsAt<float>(140'001, ZeroSamples, [](auto data) { std::ranges::fill(data, 0.0f); });
}

// The upper bound is exclusive: levels 0 to 3.
INSTANTIATE_TEST_SUITE_P(Levels, DispatchLevelTest, testing::Range(0, 4));

TEST(VectorPrimitivesTest, ANullArrayIsReportedBeforeABadLength) {
  int (*const primitives[])(float*, int) = {
      ReverseSamples, ZeroSamples, [](float* data, int n) { return ScaleSamples(1, data, n); }};
  for (const auto primitive : primitives) {
    float sample = 1;
    // Both arguments are bad here, and the null pointer's -8 wins over the length's -6.
    EXPECT_EQ(primitive(nullptr, 0), -8);
    EXPECT_EQ(primitive(&sample, 0), -6);
    EXPECT_EQ(primitive(&sample, -1), -6);
    EXPECT_EQ(sample, 1);
  }
}

TEST(VectorPrimitivesTest, OnlyTheSelectorsChangeTheLevel) {
  EXPECT_EQ(CpuDispatchLevel(), 0);
  // On a processor that is not Intel's the call returns 20, yet it still selects a level, as the
  // next line shows.
  EXPECT_EQ(SelectCpuDispatchLevel(), __builtin_cpu_is("intel") ? 0 : 20);
  EXPECT_EQ(CpuDispatchLevel() == 3, __builtin_cpu_supports("sse4.1") != 0);
  // Ends at 0, the level that other tests expect to start from. Type 1 is refused with 21 and
  // leaves the level alone.
  for (const int level : {3, 2, 1, 0}) {
    EXPECT_EQ(SelectCpuDispatchLevelForType(kTypeForLevel[level]), 0);
    EXPECT_EQ(SelectCpuDispatchLevelForType(1), 21);
    EXPECT_EQ(CpuDispatchLevel(), level);
  }
}

}  // namespace
}  // namespace orvplayer
