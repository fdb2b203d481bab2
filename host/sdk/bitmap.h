// Bitmaps: descriptions, pixel storage, the bitmap manager and image files.
// Errors: operations that can fail return a BMMRES status (0 is success) or a null pointer; nothing
// here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sdk/wintypes.h"

/// A status of a bitmap operation; BMMRES_SUCCESS is 0, every failure is non-zero.
using BMMRES = WORD;

inline constexpr BMMRES BMMRES_SUCCESS = 0;
/// The output was not opened, or was closed already.
inline constexpr BMMRES BMMRES_ERRORTAKENCARE = 1;
/// The folder of the file does not exist.
inline constexpr BMMRES BMMRES_FILENOTFOUND = 2;
/// The file cannot be created in its folder.
inline constexpr BMMRES BMMRES_ACCESSDENIED = 3;
/// No image writer handles the file's extension.
inline constexpr BMMRES BMMRES_NODRIVER = 4;
/// Writing the pixels failed.
inline constexpr BMMRES BMMRES_IOERROR = 5;
/// The description names no file, or its size does not match the bitmap.
inline constexpr BMMRES BMMRES_INVALIDFORMAT = 6;

/// Pixel types: 8, 16 and 32-bit float per channel RGBA.
inline constexpr int BMM_NO_TYPE = 0;
inline constexpr int BMM_TRUE_32 = 6;
inline constexpr int BMM_TRUE_64 = 7;
inline constexpr int BMM_FLOAT_RGBA_32 = 17;

/// Description flag: the image carries alpha.
inline constexpr DWORD MAP_HAS_ALPHA = 0x2;

/// Custom flags of a description: honour its custom position, honour its custom size.
inline constexpr DWORD BMM_CUSTOM_POSITION = 0x2;
inline constexpr DWORD BMM_CUSTOM_SIZE = 0x8;

/// The frame number that writes a still image.
inline constexpr int BMM_SINGLEFRAME = -2000000;
/// Close flag: finish the file.
inline constexpr int BMM_CLOSE_COMPLETE = 0;

/// Frame buffer window positions (upper left ... centre).
inline constexpr int BMM_UL = 1;
inline constexpr int BMM_LL = 2;
inline constexpr int BMM_UR = 3;
inline constexpr int BMM_LR = 4;
inline constexpr int BMM_CN = 5;

/// Image copy operations; COPY_IMAGE_USE_CUSTOM places the source by the description's custom
/// placement.
inline constexpr int COPY_IMAGE_CROP = 0;
inline constexpr int COPY_IMAGE_RESIZE_LO = 1;
inline constexpr int COPY_IMAGE_RESIZE_HI = 2;
inline constexpr int COPY_IMAGE_USE_CUSTOM = 3;

/// G-buffer channel: Z depth, one float per pixel (distance from the camera, larger is farther).
inline constexpr ULONG BMM_CHAN_Z = 0x4;

/// A pixel as four floats.
struct BMM_Color_fl {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;

  constexpr BMM_Color_fl() = default;
  constexpr BMM_Color_fl(float pr, float pg, float pb, float pa) : r(pr), g(pg), b(pb), a(pa) {}
  constexpr bool operator==(const BMM_Color_fl&) const = default;
};

/// The description of a bitmap or image file: name, size, pixel type, flags and the custom
/// placement used by image copies. A plain value.
class BitmapInfo {
 public:
  BitmapInfo() = default;
  BitmapInfo(const BitmapInfo&) = default;
  BitmapInfo& operator=(const BitmapInfo&) = default;

  /// Makes this description a full copy of `from`; a null `from` changes nothing.
  void Copy(const BitmapInfo* from) {
    if (from) *this = *from;
  }
  /// The file name (Windows form); empty when none was set.
  const MCHAR* Name() const { return name_.c_str(); }
  /// Sets the file name; null clears it.
  void SetName(const MCHAR* name) { name_ = name ? name : L""; }

  WORD Width() const { return width_; }
  WORD Height() const { return height_; }
  void SetWidth(WORD width) { width_ = width; }
  void SetHeight(WORD height) { height_ = height; }
  /// Pixel aspect ratio.
  float Aspect() const { return aspect_; }
  void SetAspect(float aspect) { aspect_ = aspect; }
  /// Pixel type (BMM_TRUE_32, BMM_TRUE_64, BMM_FLOAT_RGBA_32).
  int Type() const { return type_; }
  void SetType(int type) { type_ = type; }

  DWORD Flags() const { return flags_; }
  /// Sets the given flag bits and keeps the others.
  void SetFlags(DWORD flags) { flags_ |= flags; }
  /// Clears the given flag bits.
  void ResetFlags(DWORD flags) { flags_ &= ~flags; }

  int GetCustomX() const { return custom_x_; }
  int GetCustomY() const { return custom_y_; }
  WORD GetCustomWidth() const { return custom_width_; }
  WORD GetCustomHeight() const { return custom_height_; }
  void SetCustomX(int x) { custom_x_ = x; }
  void SetCustomY(int y) { custom_y_ = y; }
  void SetCustomWidth(WORD width) { custom_width_ = width; }
  void SetCustomHeight(WORD height) { custom_height_ = height; }
  DWORD GetCustomFlags() const { return custom_flags_; }
  /// Sets the given custom flag bits and keeps the others.
  void SetCustomFlag(DWORD flags) { custom_flags_ |= flags; }
  /// Clears the given custom flag bits.
  void ResetCustomFlag(DWORD flags) { custom_flags_ &= ~flags; }

 private:
  std::wstring name_;
  WORD width_ = 640;
  WORD height_ = 480;
  float aspect_ = 1.0f;
  int type_ = BMM_TRUE_32;
  DWORD flags_ = 0;
  int custom_x_ = 0;
  int custom_y_ = 0;
  WORD custom_width_ = 0;
  WORD custom_height_ = 0;
  DWORD custom_flags_ = 0;
};

class Bitmap;
class CropCallback;

/// The pixels of a bitmap. Values are kept at the precision of the pixel type: 8 and 16-bit
/// types clamp to 0..1 and round; the float type keeps any value.
class BitmapStorage {
 public:
  BitmapStorage(int width, int height, int type);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Type() const { return type_; }

  /// Reads `count` pixels of row `y` from column `x`; returns 0 when the run leaves the image.
  int GetPixels(int x, int y, int count, BMM_Color_fl* pixels) const;
  /// Writes `count` pixels into row `y` from column `x`; returns 0 when the run leaves the image.
  int PutPixels(int x, int y, int count, const BMM_Color_fl* pixels);

  /// Replaces this image by `from`'s. With COPY_IMAGE_USE_CUSTOM the source lands at the
  /// custom x/y of `info` (when BMM_CUSTOM_POSITION is set, else centred), resized to the
  /// custom width/height (when BMM_CUSTOM_SIZE is set, else at its own size); pixels it does
  /// not cover get `fill`. The other operations resize the source to this image. Returns
  /// false for a null source or a custom copy without `info`.
  bool CopyImage(const Bitmap* from, int operation, const BMM_Color_fl& fill,
                 const BitmapInfo* info = nullptr);

 private:
  BMM_Color_fl Quantised(const BMM_Color_fl& c) const;

  int width_;
  int height_;
  int type_;
  std::vector<BMM_Color_fl> pixels_;
};

/// A bitmap in memory: its storage, optional G-buffer channels, its frame buffer window and
/// its image-file outputs. Made by TheManager->Create and destroyed by DeleteThis.
class Bitmap {
 public:
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int Width() const;
  int Height() const;
  /// The pixel storage; never null for a bitmap made by the manager.
  BitmapStorage* Storage();
  const BitmapStorage* Storage() const;

  /// Pixel access through the storage; 0 when the run leaves the image.
  int GetPixels(int x, int y, int count, BMM_Color_fl* pixels) const;
  int PutPixels(int x, int y, int count, const BMM_Color_fl* pixels);

  /// Creates the G-buffer channels the renderer fills (Z depth); returns true.
  bool PrepareGChannels(BitmapInfo* info);
  /// The channel's data (for BMM_CHAN_Z, Width() x Height() floats, row by row) or null when it
  /// was not prepared.
  const float* GetChannel(ULONG channel) const;

  /// Shows the bitmap in the frame buffer window (created on the calling thread's message
  /// queue); the renderer redraws it while it renders. Returns 1.
  int Display(const MCHAR* title = nullptr, int position = BMM_CN, BOOL autonomous = FALSE,
              BOOL saveButton = TRUE, CropCallback* crop = nullptr, Bitmap* cloneMyVFB = nullptr);
  /// Closes the frame buffer window; returns 1, or 0 when none is shown.
  int UnDisplay();

  /// Creates the image file named in `info`, the format chosen by its extension; returns
  /// BMMRES_FILENOTFOUND for a missing folder, BMMRES_NODRIVER for an unknown extension,
  /// BMMRES_ACCESSDENIED when the file cannot be created.
  BMMRES OpenOutput(BitmapInfo* info);
  /// Writes the image to the output opened on the same name, once per open (any frame number
  /// writes the still); BMMRES_ERRORTAKENCARE when none is open or it was written already,
  /// BMMRES_IOERROR when writing fails.
  BMMRES Write(BitmapInfo* info, int frame = BMM_SINGLEFRAME);
  /// Finishes the output opened on the same name; BMMRES_ERRORTAKENCARE when none is open.
  BMMRES Close(BitmapInfo* info, int flag = BMM_CLOSE_COMPLETE);

  /// Destroys the bitmap, closing its window and any open output.
  void DeleteThis();

  struct Impl;

 private:
  friend class BitmapManager;
  friend struct BitmapAccess;
  explicit Bitmap(std::unique_ptr<Impl> impl);
  ~Bitmap();

  std::unique_ptr<Impl> impl_;
};

/// Makes bitmaps.
class BitmapManager {
 public:
  /// A new bitmap of the size and pixel type of `info`, or null for a null description, a
  /// zero size or an unknown pixel type.
  Bitmap* Create(BitmapInfo* info);
};

/// The host's bitmap manager.
extern BitmapManager* TheManager;

/// A bitmap holder: a description and the bitmap made for it (null when none).
struct PBBitmap {
  BitmapInfo bi;
  Bitmap* bm = nullptr;
};
