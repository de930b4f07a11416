// The whole exported interface.
#pragma once

#include <conduit/renderers.h>
#include <ferry/binary_reference.h>
#include <orvcore/executor.h>
#include <orvcore/gate.h>
#include <orvcore/guid.h>
#include <orvcore/high_precision_time.h>
#include <orvcore/memory_recycler.h>
#include <orvcore/ref_counted_object.h>
#include <orvcore/trace.h>
#include <orvcore/utf16_string.h>
#include <orvmediatypes/audio_format.h>
#include <orvmediatypes/frame_rate.h>
#include <orvmediatypes/render_quality.h>
