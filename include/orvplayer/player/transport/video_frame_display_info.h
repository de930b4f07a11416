// One frame as the player hands it to the host's display callback. The host may keep it, on any
// thread and beyond the player's life, and gives it back with Player::DisplayFrameCompleted.
#pragma once

#include <utility>

#include <boost/shared_ptr.hpp>

#include <orvplayer/pipeline/frames/video_frame_data.h>

namespace orvplayer {

struct VideoFrameDisplayInfo {
  VideoFrameDisplayInfo(boost::shared_ptr<VideoFrameData> data, long long frame)
      : mData(std::move(data)), mFrame(frame) {}

  boost::shared_ptr<VideoFrameData> mData;  // Empty for an update without video.
  long long mFrame;
  // Into the buffer that the host's renderer delivered; null without one.
  void* mPixels = nullptr;
  void* mHeader = nullptr;
};

}  // namespace orvplayer
