// One rendered video frame as the host's renderer delivered it. The render completion fills it in;
// the display thread and any thread of the host may then read it at the same time.
//
// The buffer is little-endian, and the library leaves the bytes not listed here alone:
//   88             u32, the render time in milliseconds, written by the library
//   92             u32, the pixel offset
//   128 + offset   the pixels, in the host's own format
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <ferry/binary_reference.h>
#include <orvplayer/export.h>

namespace orvplayer {

// Both pointers are null when the frame has no data, and stay valid while the object lives.
struct ORVPLAYER_API VideoFrameData {
  virtual void* GetHeader() = 0;
  virtual void* GetPixels() = 0;
  virtual ~VideoFrameData();
};

// Maps its buffer once, on first use, and never copies it.
struct ORVPLAYER_API PCVideoFrameData : VideoFrameData {
  PCVideoFrameData();
  explicit PCVideoFrameData(boost::shared_ptr<ferry::BinaryReference> reference);
  ~PCVideoFrameData() override;

  // Maps the buffer and stamps the render time into the header.
  void* GetHeader() override;
  void* GetPixels() override;

  // Attaches a buffer. Pointers into a different buffer held before become invalid.
  void SetReference(boost::shared_ptr<ferry::BinaryReference> reference);
  void SetRenderTime(double seconds);
  // Maps the buffer unless that is done. A buffer that had no data is asked again.
  void Map();
  // Unmaps the buffer and lets go of it.
  void Release();

 private:
  void MapLocked();

  boost::mutex mMutex;

  // Under mMutex.
  boost::shared_ptr<ferry::BinaryReference> mReference;
  char* mPixels = nullptr;
  char* mHeader = nullptr;
  std::uint32_t mStamp = 0;  // Milliseconds.
};

}  // namespace orvplayer
