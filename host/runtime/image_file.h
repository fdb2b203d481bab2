// Image files written from host bitmaps, the format chosen by the extension (.exr .png .tif
// .tiff .tga .bmp .jpg .jpeg) and encoded by the system's image codec. Each image is written to
// a new file beside its name and renamed over it only when complete: the name never holds part
// of an image, and a link or pipe planted there is replaced, never written through.
// Errors: failures are BMMRES statuses; nothing here throws.
#pragma once

#include <memory>
#include <string>

#include "host/runtime/image_codec.h"
#include "host/sdk/bitmap.h"

namespace brimvault::host {

/// One open output file.
class ImageFile {
 public:
  /// Opens an output for the file named in `info` for `bitmap`: channels from the alpha flag and
  /// the format, bits from the pixel type (16 for BMM_TRUE_64, float for BMM_FLOAT_RGBA_32 where
  /// the format has them, else the format's best).
  static BMMRES Open(const Bitmap& bitmap, const BitmapInfo& info,
                     std::unique_ptr<ImageFile>& file);
  ~ImageFile();

  /// Writes the pixels (with the file-out gamma for integer files when gamma is enabled) and,
  /// when the format's split-alpha option is on, the "A_" alpha companion beside the file.
  /// The file takes its name when the write succeeds. One write per open; a second gives
  /// BMMRES_ERRORTAKENCARE.
  BMMRES Write(const Bitmap& bitmap);
  /// Ends the output; one closed without a write leaves the name as it was.
  BMMRES Close();

  struct Impl;

 private:
  explicit ImageFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The format of an extension (lower case, with the dot); false for an unknown one.
bool image_format_for(const std::wstring& extension, ImageFormat& format);

}  // namespace brimvault::host
