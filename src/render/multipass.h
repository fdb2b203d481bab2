// Multipass rendering: a frame of a camera with a multipass effect is rendered pass by pass into
// a pass bitmap, each pass with the view and time the effect gives, and the effect accumulates
// every pass into the main bitmap and each render element's pass into that element's
// accumulation bitmap.
// Errors: std::runtime_error with the complete message; a fault in a pass's render call comes
// back as guard text.
#pragma once

#include "host/sdk/bitmap.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Appends to elementAccumulators one bitmap per render element, made from the description in
/// the element's bitmap holder; throws std::runtime_error when the host cannot make one (those
/// made so far stay in the list for ReleaseFrameBitmaps).
void CreateElementAccumulators(JobState& state);

/// Renders multipassPassCount passes of multipassEffect at `frameTime`, leaving their
/// combination in `mainBitmap` and in elementAccumulators, then ends the effect's rendering.
/// Throws std::runtime_error when a pass fails (the element bitmaps are then released and the
/// effect is not ended) and when the effect gives no pass to render (the effect is ended).
void RenderPasses(JobState& state, int frameTime, Bitmap& mainBitmap,
                  win32::simple_socket& session);

}  // namespace brimvault
