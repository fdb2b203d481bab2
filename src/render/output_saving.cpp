/*
 * Gets finished bitmaps onto disk and records the names they end up under. WriteRegionOutput
 * adjusts the size, cuts the padding off into a second bitmap when there is any, and hands over to
 * WriteOutput, which writes in place or, with local rendering, into the temp folder followed by
 * MoveWithRetry. Failures leave as std::runtime_error. None of the writers calls
 * EnsureOutputFolder, so a caller that may face a missing folder runs it first.
 */
#include "render/output_saving.h"

#include <stdexcept>

#include "farm/farm_requests.h"
#include "job/core/job_state.h"
#include "paths/path_helpers.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

constexpr int kMoveAttempts = 10;
// Attempts after this many go to alternate names, when those are allowed.
constexpr int kAttemptsOnDestination = 5;

std::wstring narrowed(const std::string& text) {
  return to_wstring(text);
}

// The system's message for `code` without its trailing line end; empty when it has none.
std::wstring system_message(platform::ErrorCode code) {
  std::string message = platform::system_message(code);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.pop_back();
  }
  return narrowed(message);
}

}  // namespace

void write_bitmap_file(Bitmap& bitmap, BitmapInfo& info) {
  if (const BMMRES status = bitmap.OpenOutput(&info); status != BMMRES_SUCCESS) {
    throw std::runtime_error("Error in bm->OpenOutput(): error code " + to_string(status));
  }
  if (const BMMRES status = bitmap.Write(&info, BMM_SINGLEFRAME); status != BMMRES_SUCCESS) {
    // Closed before throwing as well, so that a failed write does not leave the output open; after
    // a failed open there is nothing to close.
    bitmap.Close(&info, BMM_CLOSE_COMPLETE);
    throw std::runtime_error("Error in bm->Write(): error code " + to_string(status));
  }
  bitmap.Close(&info, BMM_CLOSE_COMPLETE);
}

void WriteOutput(JobState& state, Bitmap& bitmap, BitmapInfo& info, simple_socket& session) {
  const std::wstring name = info.Name();
  const std::wstring fileName = FileNamePart(name);
  const std::wstring folder = WithTrailingSeparator(ParentPath(name));
  // No code here writes this file itself: it is looked for after the image is written and kept
  // with it if it exists. For "beauty.exr" the name is "A_beauty.exr".
  const std::wstring companion = folder + L"A_" + fileName;

  std::wstring written = name;
  std::wstring written_companion = companion;
  if (state.localRendering) {
    const std::wstring local_folder = WithTrailingSeparator(state.tempFolder);
    BitmapInfo local;
    // Only the copy gets the temp name, so the caller's description keeps naming the final output.
    local.Copy(&info);
    local.SetName((local_folder + fileName).c_str());
    write_bitmap_file(bitmap, local);
    written = MoveWithRetry(state, local.Name(), name, session);
    const std::wstring local_companion = local_folder + L"A_" + fileName;
    if (file_exists(local_companion)) {
      written_companion = MoveWithRetry(state, local_companion, companion, session);
    }
  } else {
    log_and_send_stdout(L"Writing to output file: " + name, session);
    write_bitmap_file(bitmap, info);
  }
  // The names the files really have: a move may have fallen back to an alternate name.
  state.writtenFiles.push_back(written);
  // Reached only when every write and move succeeded; a failure throws before either name is
  // recorded.
  if (file_exists(written_companion)) state.writtenFiles.push_back(written_companion);
}

void WriteRegionOutput(JobState& state, Bitmap& bitmap, BitmapInfo& info, simple_socket& session) {
  const BitmapStorage* storage = bitmap.Storage();
  const int width = storage != nullptr ? storage->Width() : 0;
  const int height = storage != nullptr ? storage->Height() : 0;
  BitmapInfo cut;
  cut.Copy(&info);
  // A 640 pixel wide image with no overlap and padding 4 gives 640 - 8 = 632, and a custom X of 0
  // - 4 = -4 below, so 4 columns are lost on each side. The height works the same way.
  cut.SetWidth(static_cast<WORD>(width + state.regionOverLeft + state.regionOverRight -
                                 2 * state.regionPadding));
  cut.SetHeight(static_cast<WORD>(height + state.regionOverTop + state.regionOverBottom -
                                  2 * state.regionPadding));
  // Without padding there is nothing to cut off, so no second bitmap is made.
  if (state.regionPadding <= 0) {
    WriteOutput(state, bitmap, cut, session);
    return;
  }
  Bitmap* region = TheManager->Create(&cut);
  if (region == nullptr) {
    throw std::runtime_error("Failed to allocate region Bitmap: TheManager->Create() return NULL");
  }
  // Deletes the cut bitmap when the function ends, even if WriteOutput throws.
  struct DeleteOnExit {
    Bitmap* bitmap;
    ~DeleteOnExit() { bitmap->DeleteThis(); }
  } delete_region{region};

  // The rendered image lands shifted left and up by the padding; what falls outside is dropped.
  cut.SetCustomX(state.regionOverLeft - state.regionPadding);
  cut.SetCustomY(state.regionOverTop - state.regionPadding);
  cut.SetCustomWidth(static_cast<WORD>(width));
  cut.SetCustomHeight(static_cast<WORD>(height));
  cut.SetCustomFlag(BMM_CUSTOM_POSITION | BMM_CUSTOM_SIZE);
  region->PrepareGChannels(&cut);
  region->Storage()->CopyImage(&bitmap, COPY_IMAGE_USE_CUSTOM, BMM_Color_fl(0, 0, 0, 0), &cut);
  WriteOutput(state, *region, cut, session);
}

// Copies and then deletes the source, which stays whole until a copy has succeeded, so every retry
// starts from the full file. Returns the name really used, which callers must record instead of
// `destination`.
std::wstring MoveWithRetry(JobState& state, const std::wstring& source,
                           const std::wstring& destination, simple_socket& session) {
  std::wstring target = destination;
  // A temp folder that is the output folder already holds the file in place: deleting the
  // target first would delete the only copy.
  if (platform::same_file(source, target)) {
    log_and_send_stdout(L"Saved image to " + target, session);
    return target;
  }
  platform::delete_file(target);
  std::wstring last_error;
  // With alternates allowed, attempts 1 to 5 go to the destination and 6 to 10 to names with
  // _alt_0 to _alt_4 before the extension; the waits add up to 55 seconds before it gives up.
  // Without alternates it stops after attempt 5 and 15 seconds.
  for (int attempt = 1;; ++attempt) {
    // Never part of an image under the output name, even when the host is killed mid-copy.
    const platform::ErrorCode code = platform::copy_file_whole(source, target);
    if (code == platform::kErrorSuccess) {
      platform::delete_file(source);
      log_and_send_stdout(L"Saved image to " + target, session);
      return target;
    }
    last_error = system_message(code);
    log_and_send_stdout(L"Attempt to move " + source + L" to destination failed: " + last_error,
                        session);
    log_and_send_stdout(L"Waiting " + to_wstring(attempt) + L" seconds to try again.", session);
    platform::sleep_ms(static_cast<std::uint32_t>(attempt) * 1000);
    if (attempt >= kAttemptsOnDestination) {
      if (!state.allowAltOutput) break;
      target =
          ReplaceExtension(destination, L"_alt_" + to_wstring(attempt - kAttemptsOnDestination) +
                                            ExtensionPart(destination));
    }
    if (attempt + 1 > kMoveAttempts) break;
  }
  throw std::runtime_error("Failed to save " + to_string(destination) + ": " +
                           to_string(last_error));
}

void EnsureOutputFolder(JobState&, const BitmapInfo& info, simple_socket& session) {
  const std::wstring name = info.Name();
  // An output without a name has no folder to create.
  if (name.empty()) return;
  const std::wstring folder = ParentPath(name);
  if (DirectoryExists(folder)) return;
  log_and_send_stdout(L"Creating output path: " + folder, session);
  CreateDirectories(folder);
}

}  // namespace brimvault
