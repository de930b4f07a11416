/*
 * Reverses, scales and zeroes arrays with kernels compiled for four instruction levels. A public
 * function passes a generic lambda to Dispatch, which checks the arguments and runs the lambda
 * with the type for the current level. That type supplies the group operations, while the kernels
 * deal with the leftover elements. The level starts at 0 and changes through the two Select
 * functions, which go through SetLevel and may also change the size above which a fill bypasses
 * the cache.
 */
#include <orvplayer/pipeline/dsp/vector_primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>

#include <orvplayer/pipeline/dsp/cpu_features.h>

namespace orvplayer {
namespace {

// One SSE register. It holds 4 floats, 8 uint16_t or 16 uint8_t, which is what kLanes gives for
// those types.
constexpr std::size_t kVectorBytes = 16;
template <class T>
constexpr std::size_t kLanes = kVectorBytes / sizeof(T);

// An int holds the products below: the largest, 24576 KiB, is 25165824 bytes.
constexpr int kKiB = 1024;
// A smaller fill is always worth keeping in the cache.
constexpr std::size_t kMinStreamingBytes = 512 * kKiB;

// The sizes of last-level caches, largest first.
constexpr CacheDescriptor kCacheBytes[] = {{0xEC, 24576 * kKiB},
                                           {0xEB, 18432 * kKiB},
                                           {0x4D, 16384 * kKiB},
                                           {0x4C, 12288 * kKiB},
                                           {0xEA, 12288 * kKiB},
                                           {0x47, 8192 * kKiB},
                                           {0x4B, 8192 * kKiB},
                                           {0xE4, 8192 * kKiB},
                                           {0x4A, 6144 * kKiB},
                                           {0x4E, 6144 * kKiB},
                                           {0x46, 4096 * kKiB},
                                           {0x49, 4096 * kKiB},
                                           {0xE3, 4096 * kKiB},
                                           {0x48, 3072 * kKiB},
                                           {0x7D, 2048 * kKiB},
                                           {0xE2, 2048 * kKiB},
                                           {0x78, 1024 * kKiB},
                                           {0x7C, 1024 * kKiB},
                                           {0, 0}};

// Index into kLevels in Dispatch, from 0 to 3. Until a Select function runs it is 0, so Plain does
// the work.
std::atomic<std::int32_t> gLevel{0};
// The selectors look it up, so that the audio device's thread never has to.
std::atomic<std::size_t> gStreamingBytes{kMinStreamingBytes};

// Level 0. Groups of a fixed size are what the compiler vectorises at every optimisation level.
struct Plain {
  template <class T>
  using Group = std::array<T, kLanes<T>>;

  template <class T>
  static Group<T> LoadReversed(const T* from) {
    Group<T> group;
    for (std::size_t lane = 0; lane < kLanes<T>; ++lane) group[lane] = from[kLanes<T> - 1 - lane];
    return group;
  }

  template <class T>
  static void Store(T* to, const Group<T>& group) {
    for (std::size_t lane = 0; lane < kLanes<T>; ++lane) to[lane] = group[lane];
  }

  static void ScaleGroup(float k, float* data) {
    for (std::size_t lane = 0; lane < kLanes<float>; ++lane) data[lane] *= k;
  }

  static void Zero(float* data, std::size_t length) {
    std::memset(data, 0, length * sizeof(float));
  }

  template <class Kernel>
  static void Run(Kernel kernel) {
    kernel(Plain{});
  }
};

// Each level's Run compiles the whole kernel for that level's instructions.
struct Sse3 {
  static __m128i Load(const void* from) {
    return _mm_loadu_si128(static_cast<const __m128i*>(from));
  }

  static void Store(void* to, __m128i group) { _mm_storeu_si128(static_cast<__m128i*>(to), group); }

  // Reverses in halving steps with SSE2 shifts. For bytes 0 to 15 the first four become 12 13 14
  // 15 after the shuffle of 32-bit words, 14 15 12 13 after the 16-bit swap and 15 14 13 12 after
  // the byte swap. Wider elements stop earlier, so that their own bytes stay in order.
  template <class T>
  static __m128i LoadReversed(const T* from) {
    __m128i group = _mm_shuffle_epi32(Load(from), _MM_SHUFFLE(0, 1, 2, 3));
    if (sizeof(T) <= 2) group = _mm_or_si128(_mm_slli_epi32(group, 16), _mm_srli_epi32(group, 16));
    if (sizeof(T) == 1) group = _mm_or_si128(_mm_slli_epi16(group, 8), _mm_srli_epi16(group, 8));
    return group;
  }

  static void ScaleGroup(float k, float* data) {
    _mm_storeu_ps(data, _mm_mul_ps(_mm_loadu_ps(data), _mm_set1_ps(k)));
  }

  // A fill larger than the cache goes round it, which needs aligned addresses.
  static void Zero(float* data, std::size_t length) {
    if (length * sizeof(float) <= gStreamingBytes) return Plain::Zero(data, length);
    float* const end = data + length;
    // Single floats are written until the address is a multiple of 16, as _mm_stream_ps faults on
    // any other. An address ending in 4 takes three of them.
    for (; data < end && reinterpret_cast<std::uintptr_t>(data) % kVectorBytes != 0; ++data)
      *data = 0.0f;
    for (; static_cast<std::size_t>(end - data) >= kLanes<float>; data += kLanes<float>)
      _mm_stream_ps(data, _mm_setzero_ps());
    std::fill(data, end, 0.0f);
    // Streaming stores are weakly ordered. The fence makes them visible before any later store,
    // such as a flag telling another thread that the buffer is ready.
    _mm_sfence();
  }

  // flatten inlines the kernel and what it calls here, so that their code may use this target's
  // instructions while the rest of the file keeps the build's own.
  template <class Kernel>
  [[gnu::target("sse3"), gnu::flatten]] static void Run(Kernel kernel) {
    kernel(Sse3{});
  }
};

// Takes Store, ScaleGroup and Zero from Sse3 and replaces the three reversing steps with one byte
// shuffle.
struct Ssse3 : Sse3 {
  template <class T>
  [[gnu::target("ssse3")]] static __m128i LoadReversed(const T* from) {
    static constexpr auto kByteOrder = [] {
      std::array<std::uint8_t, kVectorBytes> order{};
      // The exclusive or reverses the elements but keeps the byte order within each. For uint16_t
      // the mask is 14, so bytes 0, 1, 2, 3 come from 14, 15, 12, 13. This relies on sizeof(T)
      // being a power of two.
      for (std::size_t byte = 0; byte < kVectorBytes; ++byte)
        order[byte] = static_cast<std::uint8_t>(byte ^ (kVectorBytes - sizeof(T)));
      return order;
    }();
    return _mm_shuffle_epi8(Load(from), Load(kByteOrder.data()));
  }

  template <class Kernel>
  [[gnu::target("ssse3"), gnu::flatten]] static void Run(Kernel kernel) {
    kernel(Ssse3{});
  }
};

// Adds no operations of its own. Run is repeated because the inherited one would compile the
// kernel for SSSE3.
struct Sse41 : Ssse3 {
  template <class Kernel>
  [[gnu::target("sse4.1"), gnu::flatten]] static void Run(Kernel kernel) {
    kernel(Sse41{});
  }
};

// Checks the arguments and calls kernel(level, length) with the current level.
template <class Kernel>
int Dispatch(bool hasArrays, int length, Kernel kernel) {
  if (!hasArrays) return kPrimitiveNullPointer;
  // Kernels thus get at least one element, and the cast to size_t never sees a negative number.
  if (length < 1) return kPrimitiveBadLength;
  // Binding the length leaves one argument of one type, so the Run functions of all levels fit in
  // one table.
  const auto run = [=](auto level) { kernel(level, static_cast<std::size_t>(length)); };
  using Bound = decltype(run);
  // The order must match the numbers returned by LevelForFeatures and LevelForType.
  static constexpr void (*kLevels[])(Bound) = {Plain::Run<Bound>, Sse3::Run<Bound>,
                                               Ssse3::Run<Bound>, Sse41::Run<Bound>};
  kLevels[gLevel](run);
  return kPrimitiveDone;
}

// Swaps whole groups from both ends inwards and leaves the middle to std::reverse. With 11 floats,
// one pass swaps 0-3 with 7-10, and 4-6 remain.
template <class T>
int ReverseInPlace(T* data, int length) {
  return Dispatch(data != nullptr, length, [data]<class Level>(Level, std::size_t count) {
    T* front = data;
    T* back = data + count;
    for (std::size_t pairs = count / (2 * kLanes<T>); pairs > 0; --pairs, front += kLanes<T>) {
      back -= kLanes<T>;
      // Both groups are read before either is written, because each store overwrites the source of
      // the other.
      const auto fromFront = Level::LoadReversed(front);
      const auto fromBack = Level::LoadReversed(back);
      Level::Store(front, fromBack);
      Level::Store(back, fromFront);
    }
    std::reverse(front, back);
  });
}

// Reads groups from the end of the source and writes them forwards. With 10 uint32_t it takes 6-9,
// then 2-5, and reverse_copy finishes with 1 and 0. The arrays must not overlap, or a store could
// destroy elements not yet read.
template <class T>
int ReverseInto(const T* from, T* to, int length) {
  return Dispatch(from && to, length, [from, to]<class Level>(Level, std::size_t count) {
    T* next = to;
    for (; count >= kLanes<T>; count -= kLanes<T>, next += kLanes<T>)
      Level::Store(next, Level::LoadReversed(from + count - kLanes<T>));
    std::reverse_copy(from, from + count, next);
  });
}

template <class Level>
void Scale(float k, float* data, std::size_t length) {
  std::size_t done = 0;
  // Adding to done, rather than subtracting from length, keeps the unsigned arithmetic from
  // wrapping when length is below 4.
  for (; done + kLanes<float> <= length; done += kLanes<float>) Level::ScaleGroup(k, data + done);
  for (; done < length; ++done) data[done] *= k;
}

// The highest feature present decides; lower bits are not checked.
int LevelForFeatures(unsigned long long mask) {
  if (mask & kCpuFeatureSse41) return 3;
  if (mask & kCpuFeatureSsse3) return 2;
  return mask & kCpuFeatureSse3 ? 1 : 0;
}

std::optional<int> LevelForType(int type) {
  // clang-format off
  switch (type) {
    case -1: case 0: case 96: return 0;
    case 32: return 1;
    case 33: case 34: case 36: case 67: return 2;
    case 35: case 37: case 38: case 68: case 69: return 3;
    default: return std::nullopt;
  }
  // clang-format on
}

void SetLevel(int level) {
  const int cacheBytes = IsIntelCpu() ? LookUpCacheDescriptor(kCacheBytes) : -1;
  // Without a positive size the previous threshold stays. It is stored before the level, so a
  // thread that sees the new level sees this threshold too.
  if (cacheBytes > 0) gStreamingBytes = static_cast<std::size_t>(cacheBytes);
  gLevel = level;
}

}  // namespace

int ReverseSamples(float* data, int length) { return ReverseInPlace(data, length); }

int ScaleSamples(float k, float* data, int length) {
  // True for -0.0f as well. The fill gives 0.0f even where the data holds NaN or infinity, which a
  // multiplication would turn into NaN.
  if (k == 0.0f) return ZeroSamples(data, length);
  // A factor of 1 changes nothing but still passes through Dispatch, so bad arguments are reported
  // for it too.
  return Dispatch(data != nullptr, length, [k, data]<class Level>(Level, std::size_t count) {
    // The product of two NaNs depends on the order of the operands, which the compiler chooses.
    if (std::isnan(k))
      std::fill_n(data, count, k);
    else if (k != 1.0f)
      Scale<Level>(k, data, count);
  });
}

int ZeroSamples(float* data, int length) {
  return Dispatch(data != nullptr, length,
                  [data]<class Level>(Level, std::size_t count) { Level::Zero(data, count); });
}

int ReverseElements(std::uint8_t* data, int length) { return ReverseInPlace(data, length); }

int ReverseElements(std::uint16_t* data, int length) { return ReverseInPlace(data, length); }

int CopyReversed(const std::uint8_t* from, std::uint8_t* to, int length) {
  return ReverseInto(from, to, length);
}

int CopyReversed(const std::uint16_t* from, std::uint16_t* to, int length) {
  return ReverseInto(from, to, length);
}

int CopyReversed(const std::uint32_t* from, std::uint32_t* to, int length) {
  return ReverseInto(from, to, length);
}

int CpuDispatchLevel() { return gLevel; }

// The level is set whatever is returned: kPrimitiveOtherVendor only tells that the processor is
// not Intel's. If the features cannot be read, level 0 is chosen.
int SelectCpuDispatchLevel() {
  unsigned long long mask = 0;
  SetLevel(GetCpuFeatures(&mask, nullptr) == kPrimitiveDone ? LevelForFeatures(mask) : 0);
  return IsIntelCpu() ? kPrimitiveDone : kPrimitiveOtherVendor;
}

// An unknown type leaves both the level and the streaming threshold as they were.
int SelectCpuDispatchLevelForType(int type) {
  const std::optional<int> level = LevelForType(type);
  if (!level) return kPrimitiveUnknownCpuType;
  SetLevel(*level);
  return kPrimitiveDone;
}

}  // namespace orvplayer
