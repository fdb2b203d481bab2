// Bitmaps: storage precision, image copies with custom placement, and image files written
// per format, read back by the system's image codec and compared pixel by pixel, with their
// statuses, gamma and alpha companion.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "host/runtime/application.h"
#include "host/runtime/image_codec.h"
#include "host_fixture.h"

namespace brimvault::host {
namespace {

using testing::TempFolder;

// Bitmaps come from TheManager, built from a BitmapInfo, and are freed through DeleteThis, so the
// smart pointer needs a deleter of its own. The file tests share one path: describe makes the
// info, ramp fills a bitmap, write opens, writes and closes the output, and read_back decodes the
// file to floats. The file name travels in the info and not in the bitmap, so one bitmap can be
// written under several names by passing another info. Split alpha and output gamma are settings
// outside the bitmap, switched on and off again within the test that needs them.
struct BitmapDeleter {
  void operator()(Bitmap* b) const { b->DeleteThis(); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

// Sizes are narrowed to WORD, so they must lie in 0 to 65535. Alpha is asked for by default, and a
// test that wants colour only has to reset the flag before using the info. The empty default name
// suits bitmaps that stay in memory.
BitmapInfo describe(int width, int height, int type, const std::wstring& name = L"") {
  BitmapInfo info;
  info.SetWidth(static_cast<WORD>(width));
  info.SetHeight(static_cast<WORD>(height));
  info.SetType(type);
  info.SetFlags(MAP_HAS_ALPHA);
  info.SetName(name.c_str());
  return info;
}

// A horizontal ramp with alpha falling from top to bottom, premultiplied as a render's pixels.
BitmapPtr ramp(BitmapInfo& info) {
  // The result is used unchecked, so the info must describe a bitmap that Create accepts. It must
  // also be at least two pixels wide, because the ramp divides by the width less one.
  BitmapPtr bitmap(TheManager->Create(&info));
  for (int y = 0; y < bitmap->Height(); ++y) {
    for (int x = 0; x < bitmap->Width(); ++x) {
      const float v = static_cast<float>(x) / static_cast<float>(bitmap->Width() - 1);
      // Divides by the height itself, so no row becomes fully transparent: with 8 rows alpha runs
      // from 1 at the top to 1/8 at the bottom. The colour ramp above does reach both ends, 0 at
      // the left edge and 1 at the right.
      const float a = 1.0f - static_cast<float>(y) / bitmap->Height();
      const BMM_Color_fl c(v * a, 0.5f * a, (1.0f - v) * a, a);
      bitmap->PutPixels(x, y, 1, &c);
    }
  }
  return bitmap;
}

// Relies on BMMRES_SUCCESS being zero: the first non-zero status ends the sequence and is
// returned. Success therefore means that opening, writing and closing all went through.
BMMRES write(Bitmap& bitmap, BitmapInfo& info) {
  if (const BMMRES status = bitmap.OpenOutput(&info)) return status;
  if (const BMMRES status = bitmap.Write(&info, BMM_SINGLEFRAME)) return status;
  return bitmap.Close(&info);
}

Image read_back(const std::wstring& path) {
  Image image;
  std::string error;
  // u8string gives char8_t text, which does not convert to std::string, so the UTF-8 bytes are
  // copied over one by one.
  const std::u8string name = std::filesystem::path(path).u8string();
  // An ASSERT cannot be used in a function that returns a value, so a failed read is reported and
  // the caller goes on with whatever the image holds. Callers that index the pixels check their
  // number first.
  EXPECT_TRUE(read_image_file(std::string(name.begin(), name.end()), image, error)) << error;
  return image;
}

TEST(HostBitmapStorage, PrecisionFollowsThePixelType) {
  // A red of 2.5 is clamped to 1 by the integer types and kept by the float type. Both results are
  // exact in binary, so the test can ask for equality.
  const struct {
    int type;
    float stored;
  } cases[] = {{BMM_TRUE_32, 1.0f}, {BMM_TRUE_64, 1.0f}, {BMM_FLOAT_RGBA_32, 2.5f}};
  for (const auto& c : cases) {
    BitmapInfo info = describe(4, 4, c.type);
    BitmapPtr bitmap(TheManager->Create(&info));
    const BMM_Color_fl hdr(2.5f, 0.3f, -1.0f, 1.0f);
    ASSERT_EQ(bitmap->PutPixels(1, 1, 1, &hdr), 1);
    BMM_Color_fl back;
    ASSERT_EQ(bitmap->Storage()->GetPixels(1, 1, 1, &back), 1);
    EXPECT_EQ(back.r, c.stored) << c.type;
    // In 8 bits 0.3 falls at 76.5 of 255, and either neighbour, 76 or 77, is about 0.00196 away,
    // just inside 0.002. The finer types must come within 0.0001.
    EXPECT_NEAR(back.g, 0.3f, c.type == BMM_TRUE_32 ? 0.002f : 1e-4f);
    // Starting at x = 3, two pixels would need column 4 of a row that ends at 3. The whole request
    // is refused with 0; it is not cut down to the one pixel that exists.
    EXPECT_EQ(bitmap->GetPixels(3, 3, 2, &back), 0);  // leaves the row
  }
  // A size or type that cannot be stored gives a null pointer, so nothing has to be released here.
  BitmapInfo empty = describe(0, 4, BMM_TRUE_64);
  EXPECT_EQ(TheManager->Create(&empty), nullptr);
  BitmapInfo unknown = describe(4, 4, 42);
  EXPECT_EQ(TheManager->Create(&unknown), nullptr);
}

TEST(HostBitmapStorage, CustomCopyShiftsTheImageAndFillsTheRest) {
  BitmapInfo source_info = describe(8, 6, BMM_FLOAT_RGBA_32);
  BitmapPtr source = ramp(source_info);
  BitmapInfo target_info = describe(5, 4, BMM_FLOAT_RGBA_32);
  // The offset is where the source's corner lands in the target, so -2 and -1 put source pixel (2,
  // 1) at target (0, 0). The custom size of 8 by 6 equals the source's, which keeps the copy free
  // of scaling.
  target_info.SetCustomX(-2);
  target_info.SetCustomY(-1);
  target_info.SetCustomWidth(8);
  target_info.SetCustomHeight(6);
  target_info.SetCustomFlag(BMM_CUSTOM_POSITION | BMM_CUSTOM_SIZE);
  BitmapPtr target(TheManager->Create(&target_info));
  const BMM_Color_fl zero(0, 0, 0, 0);
  ASSERT_TRUE(
      target->Storage()->CopyImage(source.get(), COPY_IMAGE_USE_CUSTOM, zero, &target_info));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      BMM_Color_fl want, got;
      // The 5 by 4 target sees source columns 2 to 6 and rows 1 to 4, all inside the 8 by 6
      // source, so the zero fill must not show anywhere.
      source->GetPixels(x + 2, y + 1, 1, &want);
      target->GetPixels(x, y, 1, &got);
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
  // Placed off to the right: uncovered pixels get the fill colour.
  target_info.SetCustomX(3);
  target_info.SetCustomY(0);
  const BMM_Color_fl fill(0.1f, 0.2f, 0.3f, 0.4f);
  ASSERT_TRUE(
      target->Storage()->CopyImage(source.get(), COPY_IMAGE_USE_CUSTOM, fill, &target_info));
  BMM_Color_fl got;
  // With the source starting at column 3, column 2 is the last one it leaves uncovered.
  target->GetPixels(2, 0, 1, &got);
  EXPECT_EQ(got, fill);
  // The placement comes from the info, so a custom copy without one has to fail.
  EXPECT_FALSE(target->Storage()->CopyImage(source.get(), COPY_IMAGE_USE_CUSTOM, fill, nullptr));
}

TEST(HostImageFile, EachFormatReadsBackPixelForPixel) {
  TempFolder temp;
  // The error each file's samples may have: half rounding, 8 and 16-bit rounding (twice that
  // where the format keeps colour apart from alpha, as PNG and Targa do); JPEG also subsamples
  // colour, which the smooth ramp keeps small, and its quality differs between the codecs.
  constexpr float kHalf = 0.001f;
  constexpr float kByte = 2.0f / 255;
  constexpr float kWord = 2.0f / 65535;
  // The extension picks the format, and the bitmap type picks the sample within it: EXR holds
  // halves for BMM_TRUE_64 and full floats for the float type, while Targa and BMP stay at 8 bits
  // even for BMM_TRUE_64. JPEG comes back with three channels although alpha was asked for. The
  // upper-case name shows that the extension's case does not matter.
  const struct {
    const char* name;
    int type;
    int channels;
    SampleType sample;
    float tolerance;
  } cases[] = {
    {"a.exr", BMM_TRUE_64, 4, SampleType::half, kHalf},
    {"b.exr", BMM_FLOAT_RGBA_32, 4, SampleType::float32, 0.0f},
    {"c.png", BMM_TRUE_64, 4, SampleType::uint16, kWord},
    {"d.png", BMM_TRUE_32, 4, SampleType::uint8, kByte},
    {"e.tif", BMM_TRUE_64, 4, SampleType::uint16, kWord},
#if !defined(_WIN32)
    // Wine's TIFF encoder takes no float samples (docs/host.md).
    {"f.tif", BMM_FLOAT_RGBA_32, 4, SampleType::float32, 0.0f},
#endif
    {"g.tga", BMM_TRUE_64, 4, SampleType::uint8, kByte},
    {"h.bmp", BMM_TRUE_64, 4, SampleType::uint8, kByte},
    {"i.jpg", BMM_FLOAT_RGBA_32, 3, SampleType::uint8, 0.08f},
    {"J.PNG", BMM_TRUE_64, 4, SampleType::uint16, kWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 33 nor 17 is a multiple of 8, so JPEG's blocks are only partly filled at the right
    // and bottom edges.
    BitmapInfo info = describe(33, 17, c.type, temp.file(c.name));
    BitmapPtr bitmap = ramp(info);
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
    const Image image = read_back(temp.file(c.name));
    EXPECT_EQ(image.width, 33);
    EXPECT_EQ(image.height, 17);
    ASSERT_EQ(image.channels, c.channels);
    EXPECT_EQ(image.sample, c.sample);
    // The walk below trusts this count: 33 * 17 * 4 = 2244 floats, or 1683 for the three-channel
    // JPEG. With any other number the pointer would run off the data or out of step.
    if (image.pixels.size() != std::size_t{33} * 17 * c.channels) continue;
    float worst = 0.0f;
    const float* file = image.pixels.data();
    for (int y = 0; y < 17; ++y) {
      for (int x = 0; x < 33; ++x, file += c.channels) {
        BMM_Color_fl expected;
        // Compares with what the bitmap stored, not with the ramp's formula, so rounding in the
        // bitmap's own storage does not count against the file.
        bitmap->GetPixels(x, y, 1, &expected);
        const float want[4] = {expected.r, expected.g, expected.b, expected.a};
        for (int k = 0; k < c.channels; ++k) worst = std::max(worst, std::fabs(file[k] - want[k]));
      }
    }
    EXPECT_LE(worst, c.tolerance);
  }
  // Without the alpha flag only colour is written.
  BitmapInfo opaque = describe(8, 8, BMM_TRUE_64, temp.file("opaque.png"));
  // Cleared before ramp creates the bitmap, so the bitmap and the output are described alike.
  opaque.ResetFlags(MAP_HAS_ALPHA);
  BitmapPtr bitmap = ramp(opaque);
  ASSERT_EQ(write(*bitmap, opaque), BMMRES_SUCCESS);
  EXPECT_EQ(read_back(temp.file("opaque.png")).channels, 3);
}

TEST(HostImageFile, FailuresGiveNonZeroStatuses) {
  TempFolder temp;
  BitmapInfo scratch = describe(8, 8, BMM_TRUE_64);
  BitmapPtr bitmap = ramp(scratch);
  const struct {
    std::wstring name;
    BMMRES status;
  } cases[] = {
      {temp.file("missing/out.png"), BMMRES_FILENOTFOUND},
      {L"Q:\\unmapped\\out.png", BMMRES_FILENOTFOUND},
      {temp.file("out.xyz"), BMMRES_NODRIVER},
      {temp.file("noextension"), BMMRES_NODRIVER},
      {L"", BMMRES_INVALIDFORMAT},
      // An existing folder nobody can create files in, not even root.
      {L"/proc/brimvault-out.png", BMMRES_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    BitmapInfo info = describe(8, 8, BMM_TRUE_64, c.name);
    // Opening alone must report the problem, before any pixel is written. The bitmap survives
    // these refusals: the same one is written successfully further down.
    EXPECT_EQ(bitmap->OpenOutput(&info), c.status) << std::filesystem::path(c.name).string();
  }
  // A read-only file keeps its bytes, as on Windows, where it cannot be replaced.
  fixtures::write_file(temp.path() / "locked.png", "kept");
  // Setting permissions replaces the whole set by default, so the file loses its write permission
  // and keeps only the owner's read.
  std::filesystem::permissions(temp.path() / "locked.png", std::filesystem::perms::owner_read);
  BitmapInfo locked = describe(8, 8, BMM_TRUE_64, temp.file("locked.png"));
  EXPECT_EQ(bitmap->OpenOutput(&locked), BMMRES_ACCESSDENIED);
  EXPECT_EQ(fixtures::read_file(temp.path() / "locked.png"), "kept");
  BitmapInfo never_opened = describe(8, 8, BMM_TRUE_64, temp.file("never.png"));
  // An info whose output was not opened has nothing to write to or close, and both calls say so
  // with a status.
  EXPECT_EQ(bitmap->Write(&never_opened), BMMRES_ERRORTAKENCARE);
  EXPECT_EQ(bitmap->Close(&never_opened), BMMRES_ERRORTAKENCARE);
  BitmapInfo once = describe(8, 8, BMM_TRUE_64, temp.file("once.png"));
  ASSERT_EQ(write(*bitmap, once), BMMRES_SUCCESS);
  // write has already closed this output, so a second close is treated like one that was never
  // opened.
  EXPECT_EQ(bitmap->Close(&once), BMMRES_ERRORTAKENCARE);
}

#if !defined(_WIN32)
// POSIX only: Windows has no file size limit to stand in for a full disk, no FIFO or link a
// test may plant without a privilege, and no folder permission bits.

// The names in `folder`, sorted, whatever their kind.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, and the tests compare with fixed lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers the limit on the size of a file this process writes, as a full disk would, with the
// signal that would otherwise end the process ignored; both restored at the end.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so an instance should live only around the writes meant
  // to fail. The signal is ignored before the limit drops; a write past the limit then returns an
  // error and does not end the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, which the destructor needs.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  // Undoes the steps in reverse, so the low limit is never in force together with the restored
  // signal handling.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit saved_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

TEST(HostImageFile, AFullDiskLeavesTheNameAsItWasAndNoPartOfAnImage) {
  TempFolder temp;
  const char* formats[] = {"png", "tif", "exr", "jpg"};
  for (const char* format : formats) {
    const std::string fresh = std::string("fresh.") + format;
    const std::string kept = std::string("kept.") + format;
    fixtures::write_file(temp.path() / kept, "the last good frame");
    // At 256 by 256 pixels the image has to outgrow the 256-byte limit in each of these formats,
    // compressed or not.
    BitmapInfo info = describe(256, 256, BMM_TRUE_64, temp.file(fresh));
    BitmapPtr bitmap = ramp(info);
    BitmapInfo over = describe(256, 256, BMM_TRUE_64, temp.file(kept));
    {
      // Confined to this block, so that the checks after it run with the normal limit back in
      // place.
      const FileSizeLimit limit(256);
      ASSERT_EQ(bitmap->OpenOutput(&info), BMMRES_SUCCESS) << format;
      EXPECT_EQ(bitmap->Write(&info), BMMRES_IOERROR) << format;
      // The status is left unchecked because the write has already failed; the call is there to
      // end the output before the next one is opened.
      bitmap->Close(&info);
      ASSERT_EQ(bitmap->OpenOutput(&over), BMMRES_SUCCESS) << format;
      EXPECT_EQ(bitmap->Write(&over), BMMRES_IOERROR) << format;
      bitmap->Close(&over);
    }
    EXPECT_EQ(fixtures::read_file(temp.path() / kept), "the last good frame") << format;
    // One name left means that the fresh file did not appear and that no temporary file stayed
    // behind.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{kept}) << format;
    // The next format expects to find only its own kept file in the folder.
    std::filesystem::remove(temp.path() / kept);
  }
  // An output closed unwritten leaves no empty file behind.
  BitmapInfo info = describe(8, 8, BMM_TRUE_64, temp.file("unwritten.png"));
  BitmapPtr bitmap = ramp(info);
  ASSERT_EQ(bitmap->OpenOutput(&info), BMMRES_SUCCESS);
  EXPECT_EQ(bitmap->Close(&info), BMMRES_SUCCESS);
  EXPECT_TRUE(names_in(temp.path()).empty());
}

TEST(HostImageFile, WhatIsPlantedAtTheNameIsReplacedNeverWrittenThrough) {
  TempFolder temp;
  const std::filesystem::path precious = temp.path() / "precious.txt";
  fixtures::write_file(precious, "precious data");
  BitmapInfo reference_info = describe(32, 16, BMM_TRUE_64, temp.file("reference.exr"));
  BitmapPtr bitmap = ramp(reference_info);
  ASSERT_EQ(write(*bitmap, reference_info), BMMRES_SUCCESS);
  // The file holds halves, so its pixels may differ slightly from the bitmap's. Later files of the
  // same bitmap are compared with this decoded copy, where exact equality can be asked for.
  const std::vector<float> reference = read_back(temp.file("reference.exr")).pixels;

  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"link.exr", [&](const auto& at) { std::filesystem::create_symlink(precious, at); }},
      {"dangling.exr",
       [&](const auto& at) { std::filesystem::create_symlink(temp.path() / "nowhere", at); }},
      {"fifo.exr", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"old.exr", [](const auto& at) { fixtures::write_file(at, "an older frame"); }},
  };
  for (const auto& c : cases) {
    const std::filesystem::path at = temp.path() / c.name;
    c.plant(at);
    BitmapInfo info = describe(32, 16, BMM_TRUE_64, at.wstring());
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS) << c.name;
    // symlink_status looks at the name itself without following it. A link left in place would
    // fail here even if it led to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) << c.name;
    EXPECT_EQ(read_back(at.wstring()).pixels, reference) << c.name;
  }
  EXPECT_EQ(fixtures::read_file(precious), "precious data");
  // The full listing also shows that "nowhere", the target of the dangling link, was not created
  // and that no temporary file remains.
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"dangling.exr", "fifo.exr", "link.exr", "old.exr",
                                      "precious.txt", "reference.exr"}));
}

TEST(HostImageFile, ReadOnlyFolderRefusesTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempFolder temp;
  std::filesystem::create_directory(temp.path() / "locked");
  // Read and execute let the owner list and enter the folder but not create a name in it.
  std::filesystem::permissions(temp.path() / "locked", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
  BitmapInfo info = describe(8, 8, BMM_TRUE_64, temp.file("locked/out.png"));
  BitmapPtr bitmap = ramp(info);
  EXPECT_EQ(bitmap->OpenOutput(&info), BMMRES_ACCESSDENIED);
  // Gives the owner full rights again before the temp folder is removed at the end of the test.
  std::filesystem::permissions(temp.path() / "locked", std::filesystem::perms::owner_all);
}
#endif

TEST(HostImageFile, SplitAlphaWritesTheCompanionBesideTheOutput) {
  TempFolder temp;
  // Set in upper case and cleared in lower case, while the file is named in lower case: the
  // extension is matched whatever its case.
  application().set_split_alpha(L".TGA", true);
  BitmapInfo info = describe(16, 8, BMM_TRUE_64, temp.file("beauty0007.tga"));
  BitmapPtr bitmap = ramp(info);
  ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
  BitmapInfo png = describe(16, 8, BMM_TRUE_64, temp.file("beauty0007.png"));
  ASSERT_EQ(write(*bitmap, png), BMMRES_SUCCESS);
  application().set_split_alpha(L".tga", false);

  // The setting belongs to one extension, so the PNG written while it was on gets no companion.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "A_beauty0007.png"));
  const Image companion = read_back(temp.file("A_beauty0007.tga"));
  ASSERT_EQ(companion.width, 16);
  ASSERT_EQ(companion.channels, 3);
  const std::vector<float>& alpha = companion.pixels;
  EXPECT_NEAR(alpha[0], 1.0f, 0.01f);  // top row is opaque
  // Row 7 of 16 three-channel pixels starts at 7 * 16 * 3 = 336. The ramp's alpha there is 1 - 7/8
  // = 1/8.
  EXPECT_NEAR(alpha[static_cast<std::size_t>(7) * 16 * 3], 1.0f / 8, 0.01f);
}

TEST(HostImageFile, IntegerFilesRoundAndClampEverySample) {
  TempFolder temp;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.5f, nan, 0.0f, 0.25f, 0.5f, 0.7f, 1.0f, 1.5f, inf, -inf, 1e-4f};
  // The expected samples stand in the order of the values. Halves go up: 0.5 * 65535 = 32767.5
  // becomes 32768, and 0.7 gives 45874.5 and so 45875. Negative values and NaN become 0, infinity
  // the top value, and 0.0001 still leaves 7.
  const unsigned short wide[] = {0, 0, 0, 16384, 32768, 45875, 65535, 65535, 65535, 0, 7};
  // The same at 8 bits: 0.25 * 255 = 63.75 becomes 64, 0.5 gives 127.5 and so 128, and 0.0001 is
  // too small to leave anything.
  const unsigned short narrow[] = {0, 0, 0, 64, 128, 179, 255, 255, 255, 0, 0};
  const int count = static_cast<int>(std::size(values));
  // A float bitmap keeps the out-of-range values, NaN and infinity as they are, so the rounding
  // and clamping under test happen when the file is written.
  BitmapInfo scratch = describe(count, 1, BMM_FLOAT_RGBA_32);
  BitmapPtr bitmap(TheManager->Create(&scratch));
  for (int x = 0; x < count; ++x) {
    // Each sample in a channel of its own, alpha among them; the others opaque mid grey.
    BMM_Color_fl c(0.5f, 0.5f, 0.5f, 1.0f);
    (&c.r)[x % 4] = values[x];
    bitmap->PutPixels(x, 0, 1, &c);
  }
  const struct {
    const char* name;
    int type;
    const unsigned short* expected;
  } cases[] = {{"w.png", BMM_TRUE_64, wide},
               {"n.png", BMM_TRUE_32, narrow},
               {"w.tif", BMM_TRUE_64, wide},
               {"n.tga", BMM_TRUE_64, narrow}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapInfo info = describe(count, 1, c.type, temp.file(c.name));
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
    const Image image = read_back(temp.file(c.name));
    // 11 pixels of 4 channels make 44 samples; the indexing below relies on that.
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(count) * 4);
    // The file's own integer samples, back from the codec's floats.
    const float top = image.sample == SampleType::uint8 ? 255.0f : 65535.0f;
    for (int x = 0; x < count; ++x) {
      // Picks the channel the value was put in: 0.7 is at x = 5, so in channel 1, sample 5 * 4 + 1
      // = 21. Rounding removes the small error of going through floats.
      EXPECT_EQ(std::lround(image.pixels[static_cast<std::size_t>(x) * 4 + x % 4] * top),
                c.expected[x])
          << values[x];
    }
  }
}

TEST(HostImageFile, FileOutGammaEncodesIntegerFilesOnly) {
  TempFolder temp;
  gammaMgr.Enable(TRUE);
  gammaMgr.SetFileOutGamma(2.2f);
  BitmapInfo scratch = describe(4, 4, BMM_FLOAT_RGBA_32);
  BitmapPtr bitmap(TheManager->Create(&scratch));
  // With alpha at 1 the colour is the same premultiplied or not, so only gamma can change it.
  const BMM_Color_fl grey(0.5f, 0.5f, 0.5f, 1.0f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) bitmap->PutPixels(x, y, 1, &grey);
  }
  // 0.5 raised to 1/2.2 is about 0.73, which the PNG must hold. The EXR and the TIFF, written from
  // a float type, keep the linear 0.5.
  const struct {
    const char* name;
    float value;
  } cases[] = {
    {"g.png", std::pow(0.5f, 1.0f / 2.2f)},
    {"g.exr", 0.5f},
#if !defined(_WIN32)
    {"g.tif", 0.5f}
#endif
  };
  for (const auto& c : cases) {
    BitmapInfo info = describe(4, 4, BMM_FLOAT_RGBA_32, temp.file(c.name));
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
    const Image image = read_back(temp.file(c.name));
    ASSERT_FALSE(image.pixels.empty()) << c.name;
    // Half a step of 8 bits is about 0.00196, so the tolerance allows for integer rounding but is
    // far too small to hide a missing or needless encoding.
    EXPECT_NEAR(image.pixels[0], c.value, 0.002f) << c.name;
  }
  // The gamma manager is global, and left enabled it would change integer files written later in
  // the process.
  gammaMgr.Enable(FALSE);
}

}  // namespace
}  // namespace brimvault::host
