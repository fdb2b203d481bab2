// Opening and closing the host's renderer for a job: the camera or view StartJob chose, the
// multipass decision for that camera, and the status lines that report each step.
// Errors: every failure throws std::runtime_error with its complete message and leaves
// rendererOpen as it was, so the next frame tries again.
#pragma once

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Fills the render parameters, decides the multipass state and opens the host's renderer for
/// the job's camera or view at frame `frame`; does nothing when the renderer is open already.
/// Throws std::runtime_error when the camera node is no camera or the renderer does not open.
void SetupRenderView(JobState& state, int frame, win32::simple_socket& session);

/// Closes the host's renderer if it is open; throws std::runtime_error with the guard text and
/// crash report when the close faults (rendererOpen then stays true).
void CloseRenderer(JobState& state);

}  // namespace brimvault
