/*
 * Defines the destructors of the renderer interfaces and fills in the audio options, which have no
 * setters. The layout arrives by value, so it can be moved.
 */
#include <conduit/renderers.h>

#include <utility>

namespace conduit {

AudioRenderer::~AudioRenderer() = default;

VideoRenderer::~VideoRenderer() = default;

AudioRenderOptions::AudioRenderOptions(orvmediatypes::RenderQuality quality,
                                       orvmediatypes::FrameRate sampleRate,
                                       orvmediatypes::AudioChannelLayout layout)
    : mQuality(quality), mSampleRate(sampleRate), mChannelLayout(std::move(layout)) {}

}  // namespace conduit
