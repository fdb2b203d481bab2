/*
 * Lets the camera's effect and the current renderer take turns: the effect sets the view, the
 * renderer fills one reused pass bitmap, and the effect blends it into the main bitmap. Render
 * elements go the same way from their holders into the accumulators, both kept in the job state,
 * so CreateElementAccumulators has to run before RenderPasses or no element is accumulated. The
 * pass bitmap and its window belong to RenderPasses alone.
 */
#include "render/multipass.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "farm/farm_requests.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "render/frame_bitmaps.h"
#include "render/render_progress.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

std::wstring pass_of_count(int pass, int count) {
  return to_wstring(pass) + L" of " + to_wstring(count);
}

// Nulls each pointer after deleting, so a second call skips that holder; the holders themselves
// stay in the list.
void release_element_bitmaps(JobState& state) {
  for (std::size_t i = 0; i < element_count(state); ++i) {
    PBBitmap* holder = state.elementBitmaps[i];
    if (holder->bm != nullptr) holder->bm->DeleteThis();
    holder->bm = nullptr;
  }
}

}  // namespace

void CreateElementAccumulators(JobState& state) {
  for (std::size_t i = 0; i < element_count(state); ++i) {
    Bitmap* accumulator = TheManager->Create(&state.elementBitmaps[i]->bi);
    if (accumulator == nullptr) {
      throw std::runtime_error(
          "Failed to allocate render element accumulation Bitmap: TheManager->Create() return "
          "NULL");
    }
    // Appending in element order pairs accumulator i with elementBitmaps[i], as RenderPasses
    // expects; this holds only when the list is empty on entry.
    state.elementAccumulators.push_back(accumulator);
  }
}

void RenderPasses(JobState& state, int frameTime, Bitmap& mainBitmap, simple_socket& session) {
  log_and_send_stdout(L"Rendering multipass effect:", session);
  IMultiPassCameraEffect* effect = state.multipassEffect;
  const int passCount = state.multipassPassCount;
  // Without a pass the main bitmap stays as it was created: a blank image nobody rendered.
  if (passCount < 1) {
    effect->PostRender();
    throw std::runtime_error("The multipass effect of the camera gives " + to_string(passCount) +
                             " passes to render; a frame needs at least 1");
  }
  OwnedBitmap pass(TheManager->Create(&state.outputInfo));
  if (pass == nullptr) {
    throw std::runtime_error("Failed to allocate pass Bitmap: TheManager->Create() return NULL");
  }
  // Declared after the pass bitmap so that it is destroyed first: an exception then closes the
  // window before the bitmap it draws is deleted.
  FrameBufferWindow window(*pass, !state.rendererClassA && state.showFrameBuffer);
  Box2 region(state.regionLeft, state.regionTop, state.regionRight, state.regionBottom);
  for (int p = 0; p < passCount; ++p) {
    window.show();
    BrimvaultRenderCallback progress(session, L"");
    progress.filterStatusTitles = state.rendererClassB;
    log_and_send_stdout(L"  Rendering pass " + pass_of_count(p + 1, passCount), session);
    progress.SetPass(p + 1, passCount);
    // Reset to the frame's time on each pass, since Apply can change it by reference; the render
    // and the accumulation then use the effect's time.
    TimeValue time = frameTime;
    ViewParams* view = effect->Apply(state.cameraNode, state.cameraObject, p, time);
    std::string guard_text;
    const int result =
        guarded_cur_renderer_render_frame(state, time, pass.get(), &progress, 1.0f, view,
                                          state.regionRendering ? &region : nullptr, guard_text);
    log_and_send_stdout(
        std::wstring(L"  CallCurRendererRenderFrame returned code ") + (result != 0 ? L"1" : L"0"),
        session);
    // Tested before the result, so that a trapped fault is reported with its own text instead of
    // as a failed pass.
    if (!guard_text.empty()) throw std::runtime_error(guard_failure_text(state, guard_text));
    if (result == 0) {
      window.close();
      pass.reset();
      release_element_bitmaps(state);
      log_and_send_stdout(L"  Failure", session);
      throw std::runtime_error("Failed to render the frame for pass " +
                               to_string(pass_of_count(p + 1, passCount)));
    }
    log_and_send_stdout(L"  Accumulating bitmap", session);
    effect->AccumulateBitmap(&mainBitmap, pass.get(), p, time);
    // The shorter list sets the limit: 3 elements with 2 accumulators accumulate the first 2.
    const std::size_t elements = std::min(element_count(state), state.elementAccumulators.size());
    for (std::size_t i = 0; i < elements; ++i) {
      log_and_send_stdout(L"  Accumulating render element " +
                              pass_of_count(static_cast<int>(i) + 1, state.renderElementCount),
                          session);
      effect->AccumulateBitmap(state.elementAccumulators[i], state.elementBitmaps[i]->bm, p, time);
    }
    log_and_send_stdout(L"  Success", session);
  }
  window.close();
  pass.reset();
  effect->PostRender();
}

}  // namespace brimvault
