/*
 * Reports what the processor says about itself through the CPUID instruction. The tests for a
 * single feature read a leaf through ReadLeaf, pick a bit with Bits and run the instruction again
 * on each call. GetCpuFeatures gathers eight of them into one mask and keeps it for the process.
 * HasCpuFeatures reads only that kept mask, so it answers 0 until a GetCpuFeatures call has filled
 * it.
 */
#include <orvplayer/pipeline/dsp/cpu_features.h>

#include <cpuid.h>

#include <array>
#include <atomic>
#include <bitset>

namespace orvplayer {
namespace {

enum Register { kEax, kEbx, kEcx, kEdx };
using Registers = std::array<unsigned int, 4>;

constexpr unsigned int kVendorLeaf = 0;
constexpr unsigned int kFeatureLeaf = 1;
constexpr unsigned int kCacheLeaf = 2;
constexpr unsigned int kTopologyLeaf = 4;
constexpr unsigned int kHighestExtendedLeaf = 0x80000000;
constexpr unsigned int kExtendedFeatureLeaf = 0x80000001;

// Threads that race through the first query store the same mask.
std::atomic<unsigned long long> gFeatureMask{0};
std::atomic<bool> gFeaturesQueried{false};

Registers ReadLeaf(unsigned int leaf) {
  Registers registers;
  CpuId(registers.data(), static_cast<int>(leaf), 0);
  return registers;
}

// The count must stay below 32, or the shift is undefined. Bits(0x000906EA, 4, 4) shifts down to
// 0x906E and keeps 0xE.
unsigned int Bits(unsigned int word, int first, int count) {
  return (word >> first) & ((1u << count) - 1);
}

int HasBit(unsigned int leaf, Register source, int bit) {
  return static_cast<int>(Bits(ReadLeaf(leaf)[source], bit, 1));
}

unsigned long long ReadFeatureMask() {
  return (HasMmx() ? kCpuFeatureMmx : 0) | (HasSse() ? kCpuFeatureSse : 0) |
         (HasSse2() ? kCpuFeatureSse2 : 0) | (HasSse3() ? kCpuFeatureSse3 : 0) |
         (HasSsse3() ? kCpuFeatureSsse3 : 0) | (HasMovbe() ? kCpuFeatureMovbe : 0) |
         (HasSse41() ? kCpuFeatureSse41 : 0) | (HasSse42() ? kCpuFeatureSse42 : 0);
}

std::bitset<256> CollectDescriptors(const unsigned int* registers) {
  std::bitset<256> descriptors;
  for (const Register source : {kEax, kEbx, kEcx, kEdx}) {
    // A set top bit means that the register holds no descriptors, so none of its bytes may be
    // collected.
    const bool reserved = Bits(registers[source], 31, 1) != 0;
    if (reserved) continue;
    // The lowest byte of EAX is a repeat count.
    for (int byte = source == kEax ? 1 : 0; byte < 4; ++byte)
      descriptors[Bits(registers[source], 8 * byte, 8)] = true;
  }
  return descriptors;
}

}  // namespace

int GetCpuFeatures(unsigned long long* mask, unsigned int* registers) {
  if (!gFeaturesQueried) {
    if (GetHighestCpuIdLeaf() < kFeatureLeaf) return kPrimitiveFeaturesUnreadable;
    gFeatureMask = ReadFeatureMask();
    // Set after the mask, so a thread that finds the flag true also finds the mask filled.
    gFeaturesQueried = true;
  }
  // Tested after the query, so a call with a null mask still fills the one that HasCpuFeatures
  // reads.
  if (!mask) return kPrimitiveNullPointer;
  *mask = gFeatureMask;
  if (registers) CpuId(registers, kFeatureLeaf, 0);
  return kPrimitiveDone;
}

// One common bit is enough: asked for two features at once, it returns 1 when the processor has
// either.
int HasCpuFeatures(unsigned long long mask) { return (gFeatureMask & mask) != 0; }

void CpuId(unsigned int* registers, int leaf, int subleaf) {
  __cpuid_count(leaf, subleaf, registers[kEax], registers[kEbx], registers[kEcx], registers[kEdx]);
}

int IsCpuIdAvailable() { return 1; }

unsigned int GetHighestCpuIdLeaf() { return ReadLeaf(kVendorLeaf)[kEax]; }

int IsIntelCpu() {
  const Registers vendor = ReadLeaf(kVendorLeaf);
  return vendor[kEbx] == signature_INTEL_ebx && vendor[kEdx] == signature_INTEL_edx &&
         vendor[kEcx] == signature_INTEL_ecx;
}

int HasTimeStampCounter() { return HasBit(kFeatureLeaf, kEdx, 4); }
int HasMmx() { return HasBit(kFeatureLeaf, kEdx, 23); }
int HasSse() { return HasBit(kFeatureLeaf, kEdx, 25); }
int HasSse2() { return HasBit(kFeatureLeaf, kEdx, 26); }
int HasSse3() { return HasBit(kFeatureLeaf, kEcx, 0); }
int HasSsse3() { return HasBit(kFeatureLeaf, kEcx, 9); }
int HasSse41() { return HasBit(kFeatureLeaf, kEcx, 19); }
int HasSse42() { return HasBit(kFeatureLeaf, kEcx, 20); }
int HasMovbe() { return HasBit(kFeatureLeaf, kEcx, 22); }

int Has64BitMode() {
  // The extended leaf is read only once the processor has reported that it exists.
  return ReadLeaf(kHighestExtendedLeaf)[kEax] >= kExtendedFeatureLeaf &&
         HasBit(kExtendedFeatureLeaf, kEdx, 29);
}

int HasSeveralLogicalProcessors() {
  // The count in EBX has a meaning only when the flag in EDX is set, so the flag is tested first.
  return HasBit(kFeatureLeaf, kEdx, 28) && Bits(ReadLeaf(kFeatureLeaf)[kEbx], 16, 8) > 1;
}

int GetCoresPerPackage() {
  if (GetHighestCpuIdLeaf() < kTopologyLeaf) return 1;
  // The field holds the count less one, so 3 stands for four cores.
  return static_cast<int>(Bits(ReadLeaf(kTopologyLeaf)[kEax], 26, 6)) + 1;
}

std::uint64_t ReadTimeStampCounter() { return __builtin_ia32_rdtsc(); }

// Stores the leaf 1 fields as they are, without adding the extended family or model to the base
// ones: 0x000906EA gives family 6, model 0xE, extended model 9 and stepping 0xA.
std::uint32_t GetProcessorRecord(ProcessorRecord* record) {
  const Registers features = ReadLeaf(kFeatureLeaf);
  const Registers cache = ReadLeaf(kCacheLeaf);
  record->mFamily = Bits(features[kEax], 8, 4);
  record->mStepping = Bits(features[kEax], 0, 4);
  record->mModel = Bits(features[kEax], 4, 4);
  record->mType = Bits(features[kEax], 12, 2);
  record->mLeaf1Edx = features[kEdx];
  record->mLeaf2Eax = cache[kEax];
  record->mLeaf2Edx = cache[kEdx];
  record->mMmx = HasMmx();
  record->mSse = HasSse();
  record->mSse2 = HasSse2();
  record->mSeveralLogicalProcessors = HasSeveralLogicalProcessors();
  record->mSse3 = HasSse3();
  record->m64BitMode = Has64BitMode();
  record->mSsse3 = HasSsse3();
  record->mCoresPerPackage = GetCoresPerPackage();
  record->mSse41 = HasSse41();
  record->mSse42 = HasSse42();
  record->mExtendedFamily = Bits(features[kEax], 20, 8);
  record->mExtendedModel = Bits(features[kEax], 16, 4);
  record->mMovbe = HasMovbe();
  return cache[kEax];
}

int LookUpCacheDescriptor(const CacheDescriptor* table) {
  return FindCacheDescriptor(table, ReadLeaf(kCacheLeaf).data());
}

// Returns the value of the first table entry whose descriptor the registers report, so the table's
// order decides between several matches. An entry with descriptor 0 must end the table. A repeat
// count other than 1 gives -1, as does a table without a match.
int FindCacheDescriptor(const CacheDescriptor* table, const unsigned int* registers) {
  if (Bits(registers[kEax], 0, 8) != 1) return -1;
  const std::bitset<256> reported = CollectDescriptors(registers);
  for (; table->mDescriptor != 0; ++table) {
    if (reported[Bits(table->mDescriptor, 0, 8)]) return table->mValue;
  }
  return -1;
}

int IsCpuSupported() { return 1; }

int QueryCpuSupported(int* answer) { return *answer = 1; }

}  // namespace orvplayer
