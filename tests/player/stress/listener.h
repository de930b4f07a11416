// The ear of the stress test: pulls a block and compares it with the position it was rendered from.
#pragma once

#include <cmath>
#include <span>

#include <gtest/gtest.h>

#include <orvplayer/orvplayer.h>

#include "support/renderers.h"
#include "support/scripted_device.h"

namespace orvtest {

inline constexpr std::size_t kRampLength = 128;
inline constexpr float kRounding = 1e-6F;

// What decides the samples of a block.
struct Course {
  explicit Course(const orvplayer::AudioPlaybackStream& stream)
      : mSteady(!stream.HasUnfinishedCommands() && stream.IsPlaying() && !stream.IsPaused() &&
                !stream.IsScrubbing()),
        mSpeed(stream.GetSpeed()),
        mLooping(stream.IsLooping() && !stream.HasPlayListRegions()),
        mLoopBack(stream.GetLoopBackTime()),
        mEnd(stream.GetEndTime()) {}

  bool operator==(const Course&) const = default;

  bool mSteady;
  float mSpeed;
  bool mLooping;
  long long mLoopBack;
  long long mEnd;
};

inline bool IsFade(std::span<const float> block) {
  const auto length = static_cast<float>(block.size());
  for (std::size_t index = 0; index < block.size(); ++index) {
    const float expected = (length - static_cast<float>(index)) * block[0] / length;
    if (std::abs(block[index] - expected) > std::abs(block[0]) * kRounding) return false;
  }
  return true;
}

// Returns whether the block could be judged: one that was rendered amid a change has no one
// position.
inline bool PullAndCheck(ScriptedDevice& device, const orvplayer::AudioPlaybackStream& stream) {
  const Course course(stream);
  const long long from = stream.GetCurrentRenderPosition();
  const ScriptedDevice::Block block = device.Pull();
  const long long to = stream.GetCurrentRenderPosition();
  if (!block || !course.mSteady || Course(stream) != course || std::abs(course.mSpeed) != 1 ||
      orvplayer::AudioDeviceRenderer::Instance().GetAudioPlaybackStream() != &stream) {
    return false;
  }

  const auto direction = static_cast<long long>(course.mSpeed);
  const auto after = [&](long long samples) {
    return orvplayer::WrapPosition(from, samples * direction, course.mLooping, course.mLoopBack,
                                   course.mEnd, course.mSpeed);
  };
  const bool outsideLoop = course.mLooping && (from < course.mLoopBack || from > course.mEnd);
  if (outsideLoop || to != after(block.mSamples) || to == from || IsFade(block[0])) return false;

  const std::span<const float> samples = block[0];
  const auto positionOf = [&](std::size_t index) {
    // In reverse a position is the end of the next sample.
    const auto played = static_cast<long long>(index);
    const long long position = direction > 0 ? after(played) : after(played) - 1;
    return course.mLooping && position < course.mLoopBack ? course.mEnd - 1 : position;
  };
  // After a shortfall or a jump the block fades in from the sample held before it, over its
  // media or over silence. A turn where the sound is begins on the sample held, which it goes back
  // over: there the fade shows from the second sample.
  const float held = samples[0];
  const auto isMedia = [&](std::size_t index) {
    return index >= samples.size() || samples[index] == SampleAt(positionOf(index));
  };
  const bool fadesIn = !isMedia(0) || !isMedia(1);
  for (std::size_t index = 0; index < samples.size(); ++index) {
    const long long position = positionOf(index);
    const float media = SampleAt(position);
    const float share = static_cast<float>(index) / kRampLength;
    const auto faded = [&](float sample) { return held + (sample - held) * share; };
    const bool heard = samples[index] == 0 || samples[index] == media ||
                       (fadesIn && index < kRampLength &&
                        (std::abs(samples[index] - faded(media)) <= 0.5F ||
                         std::abs(samples[index] - faded(0)) <= 0.5F));
    if (!heard) {
      ADD_FAILURE() << "sample " << index << " of the block from " << from << " at speed "
                    << course.mSpeed << " is " << PositionOf(samples[index]) << ", not " << position
                    << "; range " << course.mLoopBack << ".." << course.mEnd << ", looping "
                    << course.mLooping << ", play list " << stream.HasPlayListRegions();
      break;
    }
  }
  return true;
}

}  // namespace orvtest
