// The time and the output number of a frame, checked: both are 32-bit in the host, and a value
// that wrapped would render another moment or overwrite another frame's file.
// Errors: std::out_of_range naming the frame and the values it was combined with.
#pragma once

#include "host/sdk/max.h"

namespace brimvault {

/// The time of `frame`: frame x the scene's ticks per frame (GetTicksPerFrame).
TimeValue frame_time(int frame);

/// The number `frame` has in output names: frame + `base` (the job's FrameNumberBase).
int output_frame_number(int frame, int base);

}  // namespace brimvault
