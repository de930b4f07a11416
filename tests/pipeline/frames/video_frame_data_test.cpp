/*
 * Checks how video frame data maps its buffer on first use, hands out the header and pixels from
 * that one mapping, and undoes it on release. CountingBuffer stands in for the real buffer and
 * counts both calls. Each request for the header also writes the render time into it, possibly
 * while another thread is reading.
 */
#include <orvplayer/pipeline/frames/video_frame_data.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <thread>

#include <boost/make_shared.hpp>

#include <orvplayer/pipeline/frames/media_frame.h>

namespace orvplayer {
namespace {

// Byte offsets in the header, turned into indexes of 32-bit words.
constexpr std::size_t kStampWord = 88 / 4;
constexpr std::size_t kPixelOffsetWord = 92 / 4;

struct CountingBuffer : ferry::BinaryReference {
  void* Map() override {
    ++mNumMaps;
    // The call is counted even when there is nothing to give.
    return mHasData ? mWords.data() : nullptr;
  }
  void Unmap(void* bytes) override {
    EXPECT_EQ(bytes, mWords.data());
    ++mNumUnmaps;
  }

  std::array<std::uint32_t, 64> mWords{};
  bool mHasData = true;
  int mNumMaps = 0;
  int mNumUnmaps = 0;
};

class VideoFrameDataTest : public testing::Test {
 protected:
  const boost::shared_ptr<CountingBuffer> mBuffer = boost::make_shared<CountingBuffer>();
};

TEST_F(VideoFrameDataTest, MapsOnceAndUnmapsWhenTheFrameIsReset) {
  mBuffer->mWords[kPixelOffsetWord] = 16;
  VideoFrame frame;
  frame.mData = boost::make_shared<PCVideoFrameData>(mBuffer);
  EXPECT_EQ(mBuffer->mNumMaps, 0);
  // The offset in the header counts from byte 128, so 16 leads to byte 144, word 36.
  EXPECT_EQ(frame.mData->GetPixels(), &mBuffer->mWords[(128 + 16) / 4]);
  EXPECT_EQ(frame.mData->GetHeader(), mBuffer->mWords.data());
  frame.Reset();
  EXPECT_EQ(mBuffer->mNumMaps, 1);
  EXPECT_EQ(mBuffer->mNumUnmaps, 1);
}

TEST_F(VideoFrameDataTest, EveryHeaderCarriesTheRenderTimeInWholeMilliseconds) {
  // Fractions of a millisecond are cut off, and the count wraps at 2^32: 4,294,968,000 -
  // 4,294,967,296 = 704. Infinity is stamped as 0.
  const std::pair<double, std::uint32_t> cases[] = {
      {0.0334, 33}, {0.0339, 33}, {4294968.0, 704}, {std::numeric_limits<double>::infinity(), 0}};
  PCVideoFrameData data(mBuffer);
  for (const auto& [seconds, stamp] : cases) {
    // A stale value, so that a stamp left unwritten shows.
    mBuffer->mWords[kStampWord] = 999;
    data.SetRenderTime(seconds);
    data.GetHeader();
    EXPECT_EQ(mBuffer->mWords[kStampWord], stamp) << seconds;
  }
}

TEST_F(VideoFrameDataTest, WithoutDataItGivesNullAndAsksAgain) {
  PCVideoFrameData data;
  EXPECT_EQ(data.GetHeader(), nullptr);
  mBuffer->mHasData = false;
  data.SetReference(mBuffer);
  EXPECT_EQ(data.GetHeader(), nullptr);
  EXPECT_EQ(data.GetPixels(), nullptr);
  // A mapping that failed is not remembered, so the next request tries again.
  mBuffer->mHasData = true;
  EXPECT_NE(data.GetPixels(), nullptr);
}

TEST_F(VideoFrameDataTest, EachMappingIsUndoneByTheBufferThatMadeIt) {
  const auto neverMapped = boost::make_shared<CountingBuffer>();
  PCVideoFrameData data(mBuffer);
  data.Map();
  // The mapping was made by the old buffer, so only that one may see the unmapping.
  data.SetReference(neverMapped);
  data.Release();
  EXPECT_EQ(data.GetHeader(), nullptr);
  EXPECT_EQ(mBuffer->mNumUnmaps, 1);
  EXPECT_EQ(neverMapped->mNumUnmaps, 0);
}

TEST_F(VideoFrameDataTest, TheHostMayReadAHeaderWhileItIsHandedOutAgain) {
  PCVideoFrameData data(mBuffer);
  data.SetRenderTime(0.005);
  const auto show = [&] {
    for (int lap = 0; lap < 1000; ++lap)
      ASSERT_EQ(static_cast<std::uint32_t*>(data.GetHeader())[kStampWord], 5u);
  };
  std::jthread display(show);
  // Both threads may ask for the first mapping at once, yet only one may be made.
  show();
  display.join();
  EXPECT_EQ(mBuffer->mNumMaps, 1);
}

}  // namespace
}  // namespace orvplayer
