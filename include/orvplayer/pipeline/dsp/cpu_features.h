// What the processor is and what it can do. Any thread may ask, but the identification instruction
// is slow, so not the audio device's. The yes-or-no queries return 1 or 0.
#pragma once

#include <cstdint>

#include <orvplayer/export.h>
#include <orvplayer/pipeline/dsp/primitive_status.h>

namespace orvplayer {

// The bits of the feature mask.
inline constexpr unsigned long long kCpuFeatureMmx = 0x01;
inline constexpr unsigned long long kCpuFeatureSse = 0x02;
inline constexpr unsigned long long kCpuFeatureSse2 = 0x04;
inline constexpr unsigned long long kCpuFeatureSse3 = 0x08;
inline constexpr unsigned long long kCpuFeatureSsse3 = 0x10;
inline constexpr unsigned long long kCpuFeatureMovbe = 0x20;
inline constexpr unsigned long long kCpuFeatureSse41 = 0x40;
inline constexpr unsigned long long kCpuFeatureSse42 = 0x80;

// Stores the feature mask, which is built by the first call and then kept, and, unless `registers`
// is null, the four registers of leaf 1. Returns a primitive status.
ORVPLAYER_API int GetCpuFeatures(unsigned long long* mask, unsigned int* registers);
// Whether the kept mask has any bit of `mask`. It has none before the first GetCpuFeatures.
ORVPLAYER_API int HasCpuFeatures(unsigned long long mask);
// Runs the identification instruction and stores EAX, EBX, ECX and EDX in that order.
ORVPLAYER_API void CpuId(unsigned int* registers, int leaf, int subleaf);

ORVPLAYER_API int IsCpuIdAvailable();
ORVPLAYER_API unsigned int GetHighestCpuIdLeaf();
ORVPLAYER_API int IsIntelCpu();

ORVPLAYER_API int HasTimeStampCounter();
ORVPLAYER_API int HasMmx();
ORVPLAYER_API int HasSse();
ORVPLAYER_API int HasSse2();
ORVPLAYER_API int HasSse3();
ORVPLAYER_API int HasSsse3();
ORVPLAYER_API int HasSse41();
ORVPLAYER_API int HasSse42();
ORVPLAYER_API int HasMovbe();
ORVPLAYER_API int Has64BitMode();
ORVPLAYER_API int HasSeveralLogicalProcessors();
ORVPLAYER_API int GetCoresPerPackage();
ORVPLAYER_API std::uint64_t ReadTimeStampCounter();

struct ProcessorRecord {
  std::uint32_t mFamily;
  std::uint32_t mStepping;
  std::uint32_t mModel;
  std::uint32_t mType;
  std::uint32_t mLeaf1Edx;
  std::uint32_t mLeaf2Eax;
  std::uint32_t mLeaf2Edx;
  std::uint32_t mMmx;
  std::uint32_t mReserved;  // Never written.
  std::uint32_t mSse;
  std::uint32_t mSse2;
  std::uint32_t mSeveralLogicalProcessors;
  std::uint32_t mSse3;
  std::uint32_t m64BitMode;
  std::uint32_t mSsse3;
  std::uint32_t mCoresPerPackage;
  std::uint32_t mSse41;
  std::uint32_t mSse42;
  std::uint32_t mExtendedFamily;
  std::uint32_t mExtendedModel;
  std::uint32_t mMovbe;
};

// Fills the record and returns its mLeaf2Eax.
ORVPLAYER_API std::uint32_t GetProcessorRecord(ProcessorRecord* record);

struct CacheDescriptor {
  std::uint32_t mDescriptor;  // Its low byte is compared; 0 ends a table.
  std::int32_t mValue;
};

// The value of the table's first entry whose descriptor the processor reports in leaf 2, or -1.
ORVPLAYER_API int LookUpCacheDescriptor(const CacheDescriptor* table);
// The same for four registers of leaf 2 that the caller has read.
ORVPLAYER_API int FindCacheDescriptor(const CacheDescriptor* table, const unsigned int* registers);

// Capability queries whose answer is 1 on every processor; the second also stores it.
ORVPLAYER_API int IsCpuSupported();
ORVPLAYER_API int QueryCpuSupported(int* answer);

}  // namespace orvplayer
