/*
 * Takes one frame from scene settings to files on disk: RenderFrame fixes the time and the
 * numbered names, creates the main and element bitmaps, has the renderer fill them, saves them and
 * puts the unnumbered names back. The steps share the job state, where renderElements and
 * elementBitmaps are filled together, so one index serves both lists; elementAccumulators is read
 * by that index too. Order matters: names and sizes go into the descriptions before bitmaps are
 * created from them, and folders are checked before the render call.
 */
#include "render/render_frame.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "farm/farm_requests.h"
#include "host/sdk/max.h"
#include "job/core/frame_numbers.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "job/core/load_error_policy.h"
#include "job/core/render_view.h"
#include "paths/path_helpers.h"
#include "platform/environment.h"
#include "render/black_frame.h"
#include "render/frame_bitmaps.h"
#include "render/jpeg_preview.h"
#include "render/multipass.h"
#include "render/output_saving.h"
#include "render/render_progress.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

std::wstring quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

Renderer* current_renderer() {
  return GetCOREInterface()->GetCurrentRenderer(true);
}

// Where a frame goes when the scene saves no file: a name in the machine's common data folder
// that nothing writes to unless the worker overrides it.
std::wstring temp_output_name() {
  std::wstring folder = platform::common_app_data_folder();
  if (!folder.empty()) folder = WithTrailingSeparator(folder);
  return folder + L"Pellmora\\quorvane\\temp\\temp_filename" + to_wstring(std::rand()) + L".bmp";
}

// An element enters both lists or neither, so the list index is not the manager's index: if the
// middle one of three elements is disabled, the third sits at index 1 and renderElementCount is 2.
// Filename overrides are looked up by this list index.
void collect_render_elements(JobState& state) {
  state.renderElements.clear();
  state.elementBitmaps.clear();
  state.renderElementCount = 0;
  Renderer* renderer = current_renderer();
  IRenderElementMgr* manager = renderer != nullptr ? renderer->GetRenderElementMgr() : nullptr;
  // The lists are already empty here, so having no renderer, no manager or inactive elements
  // simply gives a frame without elements.
  if (manager == nullptr || !manager->GetElementsActive()) return;
  // The count is asked again at every step, as the manager may change while we look.
  for (int i = 0; i < manager->NumRenderElements(); ++i) {
    IRenderElement* element = manager->GetRenderElement(i);
    if (element == nullptr || !element->IsEnabled()) continue;
    PBBitmap* holder = nullptr;
    element->GetPBBitmap(holder);
    if (holder == nullptr) continue;
    state.renderElements.push_back(element);
    state.elementBitmaps.push_back(holder);
    // Sets pixel type and size but leaves the element's own name alone; NumberedElementNames needs
    // that name later.
    PrepareOutputInfo(state, holder->bi);
    ++state.renderElementCount;
  }
}

// The match is exact and case-sensitive. An ignored element still gets a bitmap; what it loses is
// the folder check, the black check and the save.
bool is_ignored(const JobState& state, IRenderElement* element) {
  const std::wstring name = element->ElementName();
  return std::find(state.ignoredElementNames.begin(), state.ignoredElementNames.end(), name) !=
         state.ignoredElementNames.end();
}

// The renderer can veto saving even when the scene's save flag is on. Without a current renderer
// the flag decides alone.
bool saves_main_output() {
  if (!GetCOREInterface()->GetRendSaveFile()) return false;
  Renderer* renderer = current_renderer();
  return renderer == nullptr ||
         !renderer->HasRequirement(Renderer::kRequirement_DontSaveRenderOutput);
}

// The element descriptions' names, numbered for one frame and put back however the frame ends:
// a name left numbered by a failed frame would be numbered again by the next one.
class NumberedElementNames {
 public:
  NumberedElementNames(JobState& state, int number) : state_(state) {
    for (std::size_t i = 0; i < element_count(state); ++i) {
      BitmapInfo& info = state.elementBitmaps[i]->bi;
      std::wstring name = info.Name();
      // An override list shorter than the element list is allowed: elements past its end keep the
      // name from their description.
      if (state.overrideElementFilenames && i < state.elementFilenames.size()) {
        name = state.elementFilenames[i];
      }
      // The name is kept before the number goes in, an override included, so that restore() gives
      // back an unnumbered name.
      kept_.push_back(name);
      // An empty name must stay empty: numbering would turn it into digits, and
      // save_render_elements could no longer tell that the element has no output path.
      set_output_name(
          info, state.removePadding || name.empty() ? name : NumberedOutputName(name, number));
    }
  }
  ~NumberedElementNames() { restore(); }
  NumberedElementNames(const NumberedElementNames&) = delete;
  NumberedElementNames& operator=(const NumberedElementNames&) = delete;

  // Runs on the normal path and again from the destructor. Clearing kept_ makes the second run do
  // nothing, even when the element lists have been emptied in between.
  void restore() {
    for (std::size_t i = 0; i < kept_.size() && i < element_count(state_); ++i) {
      state_.elementBitmaps[i]->bi.SetName(kept_[i].c_str());
    }
    kept_.clear();
  }

 private:
  JobState& state_;
  std::vector<std::wstring> kept_;
};

// Each bitmap is created from its description, so names, type and size must be final by now. A
// null result stays in the holder, and the save step passes over an element that has no image.
void create_element_bitmaps(JobState& state) {
  for (std::size_t i = 0; i < element_count(state); ++i) {
    PBBitmap* holder = state.elementBitmaps[i];
    holder->bm = TheManager->Create(&holder->bi);
    brimvault_log << "Element Bitmap " << hex_pointer(holder->bm) << std::endl;
  }
}

void check_output_folders(JobState& state, simple_socket& session) {
  log_and_send_stdout(L"Checking output paths", session);
  if (GetCOREInterface()->GetRendSaveFile()) {
    EnsureOutputFolder(state, state.outputInfo, session);
    // The jpeg preview is optional: an empty path or a folder that cannot be created turns it off
    // instead of failing the frame. The flag belongs to the job state, so it stays off for later
    // frames until something sets it again.
    if (state.useJpegOutput) {
      if (state.jpegOutputPath.empty()) {
        log_and_send_stdout(L"No jpeg output path specified, disabling jpeg output", session);
        state.useJpegOutput = false;
      } else {
        try {
          if (!DirectoryExists(state.jpegOutputPath)) {
            log_and_send_stdout(L"Creating jpeg output path: " + state.jpegOutputPath, session);
            CreateDirectories(state.jpegOutputPath);
          }
        } catch (const std::exception&) {
          log_and_send_stdout(L"Could not create jpeg output path, disabling jpeg output", session);
          state.useJpegOutput = false;
        }
      }
    }
  }
  if (!state.renderElementsEnabled) return;
  for (std::size_t i = 0; i < element_count(state); ++i) {
    if (!is_ignored(state, state.renderElements[i])) {
      EnsureOutputFolder(state, state.elementBitmaps[i]->bi, session);
    }
  }
}

void render_single_pass(JobState& state, TimeValue time, Bitmap& bitmap, simple_socket& session) {
  BrimvaultRenderCallback progress(session, L"");
  progress.filterStatusTitles = state.rendererClassB;
  Box2 region(state.regionLeft, state.regionTop, state.regionRight, state.regionBottom);
  // rendererClassA overrules showFrameBuffer: with it set, the window is not asked for whatever
  // the job says.
  FrameBufferWindow window(bitmap, !state.rendererClassA && state.showFrameBuffer);
  window.show();
  std::string guard_text;
  const int result =
      guarded_cur_renderer_render_frame(state, time, &bitmap, &progress, 1.0f, nullptr,
                                        state.regionRendering ? &region : nullptr, guard_text);
  log_and_send_stdout(
      std::wstring(L"CallCurRendererRenderFrame returned code ") + (result != 0 ? L"1" : L"0"),
      session);
  // The guard text is tested before the result because it says what went wrong; a zero result
  // alone yields just the general message.
  if (!guard_text.empty()) throw std::runtime_error(guard_failure_text(state, guard_text));
  if (result == 0) throw std::runtime_error("Failed to render the frame.");
}

void write_output_for(JobState& state, Bitmap& bitmap, BitmapInfo& info, simple_socket& session) {
  if (state.regionRendering) {
    WriteRegionOutput(state, bitmap, info, session);
  } else {
    WriteOutput(state, bitmap, info, session);
  }
}

// A region render returns before the jpeg step, so a preview is made of full frames only. A
// failing WriteOutput ends the frame, while a failing preview is merely reported, since the real
// output is already written.
void save_main_output(JobState& state, Bitmap& bitmap, simple_socket& session) {
  if (!saves_main_output()) return;
  if (state.regionRendering) {
    WriteRegionOutput(state, bitmap, state.outputInfo, session);
    return;
  }
  WriteOutput(state, bitmap, state.outputInfo, session);
  if (!state.useJpegOutput) return;
  try {
    WriteJpegPreview(state, bitmap, state.outputInfo, session);
  } catch (const std::exception& error) {
    log_and_send_stdout(L"Failed to save jpeg output because: " + to_wstring(error.what()),
                        session);
  }
}

void check_black_output(JobState& state, Bitmap& bitmap, const BitmapInfo& info,
                        simple_socket& session) {
  log_and_send_stdout(L"Checking if " + std::wstring(info.Name()) + L" is black", session);
  CheckBlackFrame(state, bitmap, session);
}

void save_render_elements(JobState& state, simple_socket& session) {
  if (!state.renderElementsEnabled) return;
  log_and_send_stdout(L"Checking render elements", session);
  for (std::size_t i = 0; i < element_count(state); ++i) {
    if (is_ignored(state, state.renderElements[i])) continue;
    PBBitmap* holder = state.elementBitmaps[i];
    Bitmap* image = holder->bm;
    if (state.multipassEnabled) {
      // The holder has the last pass only; the accumulator has the whole frame.
      if (holder->bm != nullptr) holder->bm->DeleteThis();
      // Cleared at once because ReleaseFrameBitmaps deletes whatever bm still points to; a stale
      // pointer would be deleted twice.
      holder->bm = nullptr;
      // An index past the end of the accumulator list counts as no image, and the element is
      // skipped.
      image = i < state.elementAccumulators.size() ? state.elementAccumulators[i] : nullptr;
    }
    if (image == nullptr) continue;
    // The check comes before this element's write. If it throws, this file is not written, but the
    // main output and earlier elements already are.
    if (state.failOnBlackFrames && state.blackFramesCheckRenderElements) {
      check_black_output(state, *image, holder->bi, session);
    }
    // A missing path costs this one element and a warning; the loop goes on to save the others.
    if (holder->bi.Name()[0] != L'\0') {
      write_output_for(state, *image, holder->bi, session);
    } else {
      log_and_send_warn(
          L"Not saving render element " + to_wstring(i) + L" because its output path is empty",
          session);
    }
  }
}

}  // namespace

std::uint16_t RenderFrame(JobState& state, int frame, simple_socket& session) {
  if (!state.jobRunning) {
    throw std::runtime_error(
        "RenderFrame called when consistency check flag jobRunning was not set");
  }
  log_and_send_stdout(L"Render frame " + to_wstring(frame), session);
  // Before anything changes: a frame that does not fit renders and saves nothing.
  const TimeValue time = frame_time(frame);
  const int number = output_frame_number(frame, state.frameNumberBase);
  Interface* core = state.coreInterface;
  core->SetTime(time, TRUE);
  // The list describes one frame at a time, so a skipped frame leaves it empty.
  state.writtenFiles.clear();

  // Must come before the base name is chosen below, because that choice, the folder check and the
  // final save all read the scene's save flag.
  if (state.overrideSaveFile) {
    log_and_send_stdout(
        std::wstring(L"Overriding save file option to ") + (state.saveFile ? L"1" : L"0"), session);
    core->SetRendSaveFile(state.saveFile ? TRUE : FALSE);
  }
  // While the renderer stays open, the description, base name and element lists of the earlier
  // frame are reused, and scene changes to them are not picked up here.
  if (!state.rendererOpen) {
    state.outputInfo.Copy(&core->GetRendFileBI());
    PrepareOutputInfo(state, state.outputInfo);
    state.baseOutputName = core->GetRendSaveFile() ? state.outputInfo.Name() : temp_output_name();
    collect_render_elements(state);
  }
  // A RegionRendering that failed its checks leaves region rendering on with an empty region:
  // the frame would come out blank and be reported as rendered.
  if (state.regionRendering &&
      (state.regionRight <= state.regionLeft || state.regionBottom <= state.regionTop)) {
    throw std::runtime_error("Region rendering is on but its region is empty (left " +
                             to_string(state.regionLeft) + ", top " + to_string(state.regionTop) +
                             ", right " + to_string(state.regionRight) + ", bottom " +
                             to_string(state.regionBottom) + "): send a valid RegionRendering");
  }
  // A cropped region gets bitmaps of its own size: left 100, top 50, right 740 and bottom 530 give
  // 640 by 480. The check above has made both differences positive, which matters because a
  // negative one would wrap in the unsigned WORD. Other region types keep the full size from
  // PrepareOutputInfo.
  if (state.regionRendering && state.regionRenderType == RENDTYPE_REGIONCROP) {
    const auto width = static_cast<WORD>(state.regionRight - state.regionLeft);
    const auto height = static_cast<WORD>(state.regionBottom - state.regionTop);
    state.outputInfo.SetWidth(width);
    state.outputInfo.SetHeight(height);
    for (std::size_t i = 0; i < element_count(state); ++i) {
      state.elementBitmaps[i]->bi.SetWidth(width);
      state.elementBitmaps[i]->bi.SetHeight(height);
    }
  }

  const std::wstring& unnumbered =
      state.overrideOutputFilename ? state.outputFilename : state.baseOutputName;
  const std::wstring output_name =
      state.removePadding ? unnumbered : NumberedOutputName(unnumbered, number);
  set_output_name(state.outputInfo, output_name);
  // Tests the final name, and before any bitmap is created or element name numbered, so a plain
  // return has nothing to undo. Just the main output is looked at; missing element files do not
  // cause a render. The numbered name left in outputInfo is harmless, as the next frame sets it
  // again from the unnumbered one.
  if (core->GetSkipRenderedFrames() && file_exists(output_name)) {
    log_and_send_stdout(L"Skipping frame " + quoted(output_name) + L" because it already exists",
                        session);
    return 0;
  }
  log_and_send_stdout(L"Rendering frame " + quoted(output_name), session);

  OwnedBitmap mainBitmap(TheManager->Create(&state.outputInfo));
  if (mainBitmap == nullptr) {
    throw std::runtime_error("Failed to allocate Bitmap: TheManager->Create() return NULL");
  }
  FrameBitmaps bitmaps(state, std::move(mainBitmap));
  bitmaps.main().PrepareGChannels(&state.outputInfo);
  brimvault_log << "Bitmap " << hex_pointer(&bitmaps.main()) << std::endl;

  // Must precede create_element_bitmaps, which creates from these descriptions. Being declared
  // after bitmaps, it is destroyed first when a later step throws, so the names are put back
  // before the bitmaps object goes.
  NumberedElementNames element_names(state, number);
  create_element_bitmaps(state);
  log_and_send_stdout(L"Rendering " + to_wstring(state.renderElementCount) + L" render elements",
                      session);

  SetupRenderView(state, frame, session);
  if (state.multipassEnabled) CreateElementAccumulators(state);
  check_output_folders(state, session);
  ReportLoadErrorPolicy(state, session);
  log_and_send_stdout(L"Calling renderer", session);
  if (state.multipassEnabled) {
    RenderPasses(state, time, bitmaps.main(), session);
  } else {
    render_single_pass(state, time, bitmaps.main(), session);
  }
  log_and_send_stdout(L"Render done", session);
  // Runs before anything is saved, so a throw from the check leaves no output of this frame
  // written.
  if (state.failOnBlackFrames) check_black_output(state, bitmaps.main(), state.outputInfo, session);

  save_main_output(state, bitmaps.main(), session);
  save_render_elements(state, session);
  bitmaps.release();

  state.outputInfo.SetName(state.baseOutputName.c_str());
  // Must happen before the lists are cleared below, since restore() reaches the descriptions
  // through them. A name left numbered would grow with each frame: z0007.exr would become
  // z00070008.exr.
  element_names.restore();
  if (state.restartRendererMode) {
    // The next frame collects the elements afresh; no count may outlive its lists.
    state.renderElements.clear();
    state.elementBitmaps.clear();
    state.renderElementCount = 0;
    CloseRenderer(state);
  }
  return 0;
}

std::uint16_t guarded_render_frame(JobState& state, int frame, simple_socket& session,
                                   std::string& guard_text) {
  return guarded_host_call<std::uint16_t>(state, "RenderFrame", 1, guard_text,
                                          [&] { return RenderFrame(state, frame, session); });
}

// 259 characters pass and 260 throw. The throw comes before SetName, so the description keeps its
// previous name.
void set_output_name(BitmapInfo& info, const std::wstring& name) {
  if (name.size() > kMaxOutputNameLength) {
    throw std::runtime_error("Output name \"" + to_string(name) + "\" is " +
                             to_string(name.size()) + " characters long; the limit is " +
                             to_string(kMaxOutputNameLength));
  }
  info.SetName(name.c_str());
}

// Resets the size to the full render size, so a crop has to be applied after this call, as
// RenderFrame does. Without a current renderer the 16-bit type is chosen.
void PrepareOutputInfo(JobState&, BitmapInfo& info) {
  Interface* core = GetCOREInterface();
  Renderer* renderer = current_renderer();
  const bool wants_float =
      renderer != nullptr && renderer->HasRequirement(Renderer::kRequirement_Wants32bitFPOutput);
  info.SetType(wants_float ? BMM_FLOAT_RGBA_32 : BMM_TRUE_64);
  info.SetFlags(MAP_HAS_ALPHA);
  info.SetWidth(static_cast<WORD>(core->GetRendWidth()));
  info.SetHeight(static_cast<WORD>(core->GetRendHeight()));
  info.SetAspect(core->GetRendImageAspect());
}

// The number is appended to the stem and replaces no digits already there: shot2.exr with 15 gives
// shot20015.exr.
std::wstring NumberedOutputName(const std::wstring& name, int number) {
  const std::wstring normalized = NormalizePath(name);
  return WithTrailingSeparator(ParentPath(normalized)) + StemPart(normalized) +
         zero_padded(number, 4) + ExtensionPart(normalized);
}

// Takes the smaller of the count and the list length, and a negative count as zero, so a count of
// 3 with two holders handles two. Pointers are nulled after deletion, which makes a repeated call
// harmless. The holders themselves and their descriptions are not deleted here.
void ReleaseFrameBitmaps(JobState& state) {
  const std::size_t count = std::min(
      static_cast<std::size_t>(std::max(state.renderElementCount, 0)), state.elementBitmaps.size());
  for (std::size_t i = 0; i < count; ++i) {
    PBBitmap* holder = state.elementBitmaps[i];
    if (holder->bm != nullptr) holder->bm->DeleteThis();
    holder->bm = nullptr;
    if (i < state.elementAccumulators.size()) {
      if (state.elementAccumulators[i] != nullptr) state.elementAccumulators[i]->DeleteThis();
      state.elementAccumulators[i] = nullptr;
    }
  }
  state.elementAccumulators.clear();
}

}  // namespace brimvault
