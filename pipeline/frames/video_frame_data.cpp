/*
 * Maps a host's binary reference on first use and hands out pointers to its header and pixels.
 * Those pointers hold until Release, a different reference or destruction unmaps the block. One
 * mutex guards the reference, the mapping and the time stamp, which GetHeader writes into the
 * header.
 */
#include <orvplayer/pipeline/frames/video_frame_data.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace orvplayer {
namespace {

constexpr std::size_t kStampOffsetBytes = 88;
constexpr std::size_t kPixelOffsetOffsetBytes = 92;
constexpr std::size_t kHeaderBytes = 128;

// The host's buffer need not be aligned.
std::uint32_t ReadWord(const char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

// Whole milliseconds, wrapped to 32 bits: 1.5 s gives 1500 and 4294968 s gives 704. NaN and values
// too large for int64_t give 0, since converting them would be undefined.
std::uint32_t ToStamp(double seconds) {
  const double milliseconds = seconds * 1000.0;
  const bool representable = std::abs(milliseconds) < 0x1p63;
  return representable ? static_cast<std::uint32_t>(static_cast<std::int64_t>(milliseconds)) : 0;
}

}  // namespace

VideoFrameData::~VideoFrameData() = default;

PCVideoFrameData::PCVideoFrameData() = default;

PCVideoFrameData::PCVideoFrameData(boost::shared_ptr<ferry::BinaryReference> reference)
    : mReference(std::move(reference)) {}

PCVideoFrameData::~PCVideoFrameData() { Release(); }

void* PCVideoFrameData::GetHeader() {
  const std::lock_guard lock(mMutex);
  MapLocked();
  // A loop shows the same frame again while the host may still read the header from the last lap.
  if (mHeader && ReadWord(mHeader + kStampOffsetBytes) != mStamp)
    std::memcpy(mHeader + kStampOffsetBytes, &mStamp, sizeof(mStamp));
  return mHeader;
}

void* PCVideoFrameData::GetPixels() {
  const std::lock_guard lock(mMutex);
  MapLocked();
  return mPixels;
}

void PCVideoFrameData::SetReference(boost::shared_ptr<ferry::BinaryReference> reference) {
  const std::lock_guard lock(mMutex);
  if (reference == mReference) return;
  // The old reference must undo its own mapping, so this comes before the swap.
  if (mHeader) mReference->Unmap(mHeader);
  mHeader = mPixels = nullptr;
  mReference.swap(reference);
}

void PCVideoFrameData::SetRenderTime(double seconds) {
  const std::lock_guard lock(mMutex);
  mStamp = ToStamp(seconds);
}

void PCVideoFrameData::Map() {
  const std::lock_guard lock(mMutex);
  MapLocked();
}

void PCVideoFrameData::Release() { SetReference(nullptr); }

// The caller must hold mMutex. If Map returns null, mHeader stays null and the next call tries
// again.
void PCVideoFrameData::MapLocked() {
  if (!mReference || mHeader) return;
  mHeader = static_cast<char*>(mReference->Map());
  if (mHeader) mPixels = mHeader + kHeaderBytes + ReadWord(mHeader + kPixelOffsetOffsetBytes);
}

}  // namespace orvplayer
