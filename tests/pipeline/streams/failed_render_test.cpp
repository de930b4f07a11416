// A render that fails, with nobody listening for the abort, costs its own frame and no more.
#include <gmock/gmock.h>

#include <set>

#include "pipeline/streams/stream_rig.h"

namespace orvtest {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSubsetOf;
using Frames = std::set<long long>;
using Seconds = ScriptedRenderer::Seconds;

// Both the audio pulls and the missed-frame arithmetic run on this block size, so whole frames of
// play need kFrame to be a multiple of it.
constexpr long long kBlock = 512;
constexpr long long kBlocksPerFrame = kFrame / kBlock;
constexpr int kAlways = 1'000'000;

// An exact fraction, since failures are scripted and requests counted by comparing times for
// equality.
Seconds TimeOfAudio(long long frame) { return {frame * kFrame, kRate}; }
Seconds TimeOfPicture(long long frame) { return {frame, VideoRig::kFrameRate}; }

long long CountRequests(const ScriptedRenderer& renderer, const Seconds& time) {
  return std::ranges::count(renderer.GetRequestedTimes(), time);
}

// Plays on a grid of whole blocks, and returns the frames in which one was missing.
Frames PlayAudio(AudioRig& rig, long long blocks) {
  Frames missed;
  for (long long count = 0; count < blocks; ++count) {
    // Read before the pull moves it. In reverse the position is the exclusive end of what comes
    // next, so at 11 * kFrame the first sample heard belongs to frame 10, not 11.
    const long long position =
        rig.mStream->GetCurrentRenderPosition() - (rig.mStream->GetSpeed() < 0 ? 1 : 0);
    const std::vector<float> block = rig.Pull(kBlock);
    if (block.empty()) {
      // A set, so several missing blocks of one frame count once.
      missed.insert(position / kFrame);
    } else {
      EXPECT_EQ(PositionOf(block.front()), position);
    }
  }
  return missed;
}

Frames PlayVideo(VideoRig& rig, long long from, long long to) {
  Frames missed;
  // `to` is exclusive: 100 to 110 shows 100 through 109, and 5000 to 4900 shows 5000 down to 4901.
  for (long long frame = from; frame != to; frame += from < to ? 1 : -1) {
    if (rig.Show(frame) != frame) missed.insert(frame);
    rig.Work();
  }
  return missed;
}

TEST(FailedRenderTest, AudioLosesOnlyThatFrameAtAStartAfterASeekAndInPlay) {
  for (const int direction : {1, -1}) {
    for (const bool seeks : {false, true}) {
      for (const long long distance : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << direction << ", " << seeks << ", " << distance);
        const long long bad = 30 + direction * distance;
        // The middle of frame 30, so play in either direction begins inside it and distance 0
        // fails the very first frame.
        const long long position = 30 * kFrame + kFrame / 2;
        AudioRig rig;
        rig.mRenderer->FailAt(TimeOfAudio(bad), kAlways);
        rig.Start(seeks ? 10 * kFrame : position, static_cast<float>(direction));
        if (seeks) {
          rig.mStream->SetCurrentRenderPosition(position);
          // The block is discarded. The pull gives the worker a pass at the new position before
          // readiness is checked.
          rig.Pull(kBlock);
        }
        EXPECT_TRUE(FirstQueue(*rig.mStream).GetPrefetchSource()->IsReady());
        EXPECT_THAT(PlayAudio(rig, 8 * kBlocksPerFrame), ElementsAre(bad));
        // Retries are bounded although each one fails, and the good neighbour is not rendered
        // again because of them.
        EXPECT_LE(CountRequests(*rig.mRenderer, TimeOfAudio(bad)), 3);
        EXPECT_EQ(CountRequests(*rig.mRenderer, TimeOfAudio(bad + direction)), 1);
      }
    }
  }
}

TEST(FailedRenderTest, ARequestThatTheHostDropsUnaskedIsAFailureToo) {
  AudioRig rig;
  rig.mRenderer->SetBehaviour({.mStatus = conduit::kStatusCancelled});
  rig.Start(0);
  EXPECT_TRUE(FirstQueue(*rig.mStream).GetPrefetchSource()->IsReady());
}

TEST(FailedRenderTest, AudioThatPlaysFromTheWindowIsAskedForAgain) {
  for (const bool asRegion : {false, true}) {
    for (const long long frames : {1, 2}) {
      SCOPED_TRACE(testing::Message() << asRegion << ", " << frames);
      // Eight blocks before the end of frame 10. Four blocks stay inside that frame, while sixteen
      // reach eight blocks into frame 11.
      const long long start = 11 * kFrame - 8 * kBlock;
      const long long end = start + (frames == 1 ? 4 : 16) * kBlock;
      AudioRig rig(3);
      if (asRegion) {
        rig.mStream->SetPlayListData(MakePlayList({{start, end, 1000}}, false));
      } else {
        SetRange(*rig.mStream, {start, end});
      }
      // Two failures outlast the pre-roll's first request, so the frame is missed at first and
      // must be asked for again while it repeats.
      rig.mRenderer->FailAt(TimeOfAudio(10), 2);
      rig.Start(start);
      EXPECT_THAT(PlayAudio(rig, 3 * kBlocksPerFrame), ElementsAre(10));
      EXPECT_THAT(PlayAudio(rig, kBlocksPerFrame), IsEmpty());
    }
  }
}

TEST(FailedRenderTest, AScrubGoesOnElsewhere) {
  AudioRig rig;
  rig.mRenderer->FailAt(TimeOfAudio(0), kAlways);
  rig.mStream->StartScrubbing();
  rig.mStream->PreRollMediaSynchronous();
  for (const long long start : {0LL, 30 * kFrame}) {
    rig.mStream->SetPosition(start);
    rig.mStream->WriteScrubRequest({start, start, start, start + 2 * kBlock, 1, false});
    std::size_t heard = 0;
    // More pulls than the two blocks requested, which leaves the worker turns to render. Summing
    // the sizes ignores which pulls came back empty.
    for (int count = 0; count < 8; ++count) heard += rig.Pull(kBlock).size();
    EXPECT_EQ(heard, start == 0 ? 0 : 2 * kBlock);
  }
}

TEST(FailedRenderTest, VideoLosesOnlyThatFrameAtAStartAfterASeekAndInPlay) {
  for (const int direction : {1, -1}) {
    for (const bool seeks : {false, true}) {
      for (const long long distance : {0, 11, 60}) {
        SCOPED_TRACE(testing::Message() << direction << ", " << seeks << ", " << distance);
        const long long bad = 5000 + direction * distance;
        VideoRig rig(10'000);
        rig.mRenderer->FailAt(TimeOfPicture(bad), kAlways);
        rig.Start(seeks ? 1000 : 5000, static_cast<float>(direction));
        if (seeks) {
          // A restart that is not playing aims at the position itself.
          rig.mStream->Pause();
          rig.mStream->SetPosition(5000);
          rig.Work();
          rig.mStream->Unpause();
        }
        // A failed request has to count as finished, or the queue would still be waiting for it
        // here.
        ASSERT_FALSE(FirstQueue(*rig.mStream).GetQueue()->HasRequestsOutstanding());
        EXPECT_THAT(PlayVideo(rig, 5000, 5000 + direction * 100), ElementsAre(bad));
        // Unlike a repeat, straight play passes the frame once, so it is asked for once and
        // recorded as one drop.
        EXPECT_EQ(CountRequests(*rig.mRenderer, TimeOfPicture(bad)), 1);
        EXPECT_EQ(rig.mStream->GetDroppedFrameInfo().size(), 1U);
      }
    }
  }
}

TEST(FailedRenderTest, VideoThatPlaysFromTheWindowIsAskedForAgain) {
  // The first, a middle and the last frame of the loop, whose end, 110, is exclusive.
  for (const long long bad : {100, 105, 109}) {
    VideoRig rig;
    SetRange(*rig.mStream, {100, 110});
    rig.mRenderer->FailAt(TimeOfPicture(bad), 2);
    rig.Start(100);
    // A subset, because the lap in which the retry succeeds is left open; no other frame may be
    // missed.
    for (int lap = 0; lap < 4; ++lap) EXPECT_THAT(PlayVideo(rig, 100, 110), IsSubsetOf({bad}));
    EXPECT_THAT(PlayVideo(rig, 100, 110), IsEmpty()) << bad;
    // Two failures and one success: the good picture serves the later laps without a fourth
    // request.
    EXPECT_EQ(CountRequests(*rig.mRenderer, TimeOfPicture(bad)), 3);
  }
}

}  // namespace
}  // namespace orvtest
