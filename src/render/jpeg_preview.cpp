#include "render/jpeg_preview.h"

#include <string>

#include "farm/farm_requests.h"
#include "job/core/job_state.h"
#include "paths/path_helpers.h"
#include "render/output_saving.h"
#include "render/render_frame.h"

namespace brimvault {
namespace {

// A fresh description at the render size and pixel type: the writer picks JPEG from the name
// and is given no options.
void write_preview_file(JobState& state, Bitmap& bitmap, const std::wstring& name) {
  BitmapInfo preview;
  PrepareOutputInfo(state, preview);
  set_output_name(preview, name);
  write_bitmap_file(bitmap, preview);
}

}  // namespace

void WriteJpegPreview(JobState& state, Bitmap& bitmap, const BitmapInfo& info,
                      win32::simple_socket& session) {
  const std::wstring fileName = FileNamePart(ReplaceExtension(NormalizePath(info.Name()), L".jpg"));
  const std::wstring preview = state.jpegOutputPath + fileName;
  if (state.localRendering) {
    const std::wstring local = WithTrailingSeparator(state.tempFolder) + fileName;
    log_and_send_stdout(L"Writing jpeg output to: " + local, session);
    write_preview_file(state, bitmap, local);
    MoveWithRetry(state, local, preview, session);
  } else {
    log_and_send_stdout(L"Writing jpeg output to: " + preview, session);
    write_preview_file(state, bitmap, preview);
  }
}

}  // namespace brimvault
