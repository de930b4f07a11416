// Audio blocks, video blocks and AudioFrame records that are reused instead of freed. Any thread
// but the audio device's may call these functions, which take locks and may allocate.
//
// A getter throws a std::exception when it cannot have as much memory as was asked for.
#pragma once

#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/media_frame.h>

namespace orvplayer::MemoryRecycler {

// Returns one block that holds the table of channel pointers and, after it, the channels' arrays,
// which are not cleared. `bytes` receives the size to pass back when recycling it.
ORVPLAYER_API float** GetMultiChannelAudioBuffer(long channels, unsigned long long frames,
                                                 unsigned long long& bytes);
ORVPLAYER_API void RecycleMultiChannelAudioBuffer(float** buffer, long channels,
                                                  unsigned long long bytes);

// Returns at least `bytes` bytes. `actual` receives the size to pass back when recycling them.
ORVPLAYER_API char* GetVideoFrameBuffer(unsigned long long bytes, unsigned long long& actual);
ORVPLAYER_API void RecycleVideoFrameBuffer(char* buffer, unsigned long long bytes);

// Returns the oldest pooled frame, or a new one, with an audio block attached. The caller owns it
// until RecycleAudioFrame takes back both.
ORVPLAYER_API AudioFrame* GetAudioFrame(long channels, unsigned long long frames);
ORVPLAYER_API void RecycleAudioFrame(AudioFrame* frame);

// Destroys the pooled frames.
ORVPLAYER_API void PurgeAudioFrames();
// Asks the byte recycler to give cached memory back. A count of 0 also destroys the pooled frames.
ORVPLAYER_API void PurgeBytes(unsigned long long bytes);

}  // namespace orvplayer::MemoryRecycler
