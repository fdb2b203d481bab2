// Bitmaps: storage precision, image copies with custom placement, and image files written
// per format, read back with OpenImageIO, with their statuses, gamma and alpha companion.
#include <OpenImageIO/imageio.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "host/runtime/application.h"
#include "host_fixture.h"

namespace brimvault::host {
namespace {

namespace OIIO = OIIO_NAMESPACE;
using testing::TempFolder;

struct BitmapDeleter {
  void operator()(Bitmap* b) const { b->DeleteThis(); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

BitmapInfo describe(int width, int height, int type, const std::wstring& name = L"") {
  BitmapInfo info;
  info.SetWidth(static_cast<WORD>(width));
  info.SetHeight(static_cast<WORD>(height));
  info.SetType(type);
  info.SetFlags(MAP_HAS_ALPHA);
  info.SetName(name.c_str());
  return info;
}

// A horizontal ramp with alpha falling from top to bottom.
BitmapPtr ramp(BitmapInfo& info) {
  BitmapPtr bitmap(TheManager->Create(&info));
  for (int y = 0; y < bitmap->Height(); ++y) {
    for (int x = 0; x < bitmap->Width(); ++x) {
      const float v = static_cast<float>(x) / static_cast<float>(bitmap->Width() - 1);
      const BMM_Color_fl c(v, 0.5f, 1.0f - v, 1.0f - static_cast<float>(y) / bitmap->Height());
      bitmap->PutPixels(x, y, 1, &c);
    }
  }
  return bitmap;
}

BMMRES write(Bitmap& bitmap, BitmapInfo& info) {
  if (const BMMRES status = bitmap.OpenOutput(&info)) return status;
  if (const BMMRES status = bitmap.Write(&info, BMM_SINGLEFRAME)) return status;
  return bitmap.Close(&info);
}

std::vector<float> read_back(const std::wstring& path, OIIO::ImageSpec& spec) {
  auto input = OIIO::ImageInput::open(std::filesystem::path(path).string());
  EXPECT_TRUE(input) << OIIO::geterror();
  if (!input) return {};
  spec = input->spec();
  std::vector<float> data(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  EXPECT_TRUE(input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, data.data()));
  return data;
}

TEST(HostBitmapStorage, PrecisionFollowsThePixelType) {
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
    EXPECT_NEAR(back.g, 0.3f, c.type == BMM_TRUE_32 ? 0.002f : 1e-4f);
    EXPECT_EQ(bitmap->GetPixels(3, 3, 2, &back), 0);  // leaves the row
  }
  BitmapInfo empty = describe(0, 4, BMM_TRUE_64);
  EXPECT_EQ(TheManager->Create(&empty), nullptr);
  BitmapInfo unknown = describe(4, 4, 42);
  EXPECT_EQ(TheManager->Create(&unknown), nullptr);
}

TEST(HostBitmapStorage, CustomCopyShiftsTheImageAndFillsTheRest) {
  BitmapInfo source_info = describe(8, 6, BMM_FLOAT_RGBA_32);
  BitmapPtr source = ramp(source_info);
  BitmapInfo target_info = describe(5, 4, BMM_FLOAT_RGBA_32);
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
  target->GetPixels(2, 0, 1, &got);
  EXPECT_EQ(got, fill);
  EXPECT_FALSE(target->Storage()->CopyImage(source.get(), COPY_IMAGE_USE_CUSTOM, fill, nullptr));
}

TEST(HostImageFile, EachFormatReadsBackWithItsSizeChannelsAndDepth) {
  TempFolder temp;
  const struct {
    const char* name;
    int type;
    int channels;
    OIIO::TypeDesc depth;
  } cases[] = {
      {"a.exr", BMM_TRUE_64, 4, OIIO::TypeDesc::HALF},
      {"b.exr", BMM_FLOAT_RGBA_32, 4, OIIO::TypeDesc::FLOAT},
      {"c.png", BMM_TRUE_64, 4, OIIO::TypeDesc::UINT16},
      {"d.png", BMM_TRUE_32, 4, OIIO::TypeDesc::UINT8},
      {"e.tif", BMM_TRUE_64, 4, OIIO::TypeDesc::UINT16},
      {"f.tif", BMM_FLOAT_RGBA_32, 4, OIIO::TypeDesc::FLOAT},
      {"g.tga", BMM_TRUE_64, 4, OIIO::TypeDesc::UINT8},
      {"h.bmp", BMM_TRUE_64, 4, OIIO::TypeDesc::UINT8},
      {"i.jpg", BMM_FLOAT_RGBA_32, 3, OIIO::TypeDesc::UINT8},
      {"J.PNG", BMM_TRUE_64, 4, OIIO::TypeDesc::UINT16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapInfo info = describe(33, 17, c.type, temp.file(c.name));
    BitmapPtr bitmap = ramp(info);
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
    OIIO::ImageSpec spec;
    const std::vector<float> data = read_back(temp.file(c.name), spec);
    EXPECT_EQ(spec.width, 33);
    EXPECT_EQ(spec.height, 17);
    EXPECT_EQ(spec.nchannels, c.channels);
    EXPECT_EQ(spec.format, c.depth);
    if (data.empty()) continue;
    const std::size_t last = static_cast<std::size_t>(32) * spec.nchannels;  // row 0, x = 32
    EXPECT_NEAR(data[last], 1.0f, 0.03f);
    EXPECT_NEAR(data[last + 1], 0.5f, 0.03f);
    EXPECT_NEAR(data[last + 2], 0.0f, 0.03f);
  }
  // Without the alpha flag only colour is written.
  BitmapInfo opaque = describe(8, 8, BMM_TRUE_64, temp.file("opaque.png"));
  opaque.ResetFlags(MAP_HAS_ALPHA);
  BitmapPtr bitmap = ramp(opaque);
  ASSERT_EQ(write(*bitmap, opaque), BMMRES_SUCCESS);
  OIIO::ImageSpec spec;
  read_back(temp.file("opaque.png"), spec);
  EXPECT_EQ(spec.nchannels, 3);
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
    EXPECT_EQ(bitmap->OpenOutput(&info), c.status) << std::filesystem::path(c.name).string();
  }
  // A read-only file keeps its bytes, as on Windows, where it cannot be replaced.
  fixtures::write_file(temp.path() / "locked.png", "kept");
  std::filesystem::permissions(temp.path() / "locked.png", std::filesystem::perms::owner_read);
  BitmapInfo locked = describe(8, 8, BMM_TRUE_64, temp.file("locked.png"));
  EXPECT_EQ(bitmap->OpenOutput(&locked), BMMRES_ACCESSDENIED);
  EXPECT_EQ(fixtures::read_file(temp.path() / "locked.png"), "kept");
  BitmapInfo never_opened = describe(8, 8, BMM_TRUE_64, temp.file("never.png"));
  EXPECT_EQ(bitmap->Write(&never_opened), BMMRES_ERRORTAKENCARE);
  EXPECT_EQ(bitmap->Close(&never_opened), BMMRES_ERRORTAKENCARE);
  BitmapInfo once = describe(8, 8, BMM_TRUE_64, temp.file("once.png"));
  ASSERT_EQ(write(*bitmap, once), BMMRES_SUCCESS);
  EXPECT_EQ(bitmap->Close(&once), BMMRES_ERRORTAKENCARE);
}

// The names in `folder`, sorted, whatever their kind.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lowers the limit on the size of a file this process writes, as a full disk would, with the
// signal that would otherwise end the process ignored; both restored at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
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
    BitmapInfo info = describe(256, 256, BMM_TRUE_64, temp.file(fresh));
    BitmapPtr bitmap = ramp(info);
    BitmapInfo over = describe(256, 256, BMM_TRUE_64, temp.file(kept));
    {
      const FileSizeLimit limit(256);
      ASSERT_EQ(bitmap->OpenOutput(&info), BMMRES_SUCCESS) << format;
      EXPECT_EQ(bitmap->Write(&info), BMMRES_IOERROR) << format;
      bitmap->Close(&info);
      ASSERT_EQ(bitmap->OpenOutput(&over), BMMRES_SUCCESS) << format;
      EXPECT_EQ(bitmap->Write(&over), BMMRES_IOERROR) << format;
      bitmap->Close(&over);
    }
    EXPECT_EQ(fixtures::read_file(temp.path() / kept), "the last good frame") << format;
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{kept}) << format;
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
  OIIO::ImageSpec spec;
  const std::vector<float> reference = read_back(temp.file("reference.exr"), spec);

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
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) << c.name;
    EXPECT_EQ(read_back(at.wstring(), spec), reference) << c.name;
  }
  EXPECT_EQ(fixtures::read_file(precious), "precious data");
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"dangling.exr", "fifo.exr", "link.exr", "old.exr",
                                      "precious.txt", "reference.exr"}));
}

TEST(HostImageFile, ReadOnlyFolderRefusesTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempFolder temp;
  std::filesystem::create_directory(temp.path() / "locked");
  std::filesystem::permissions(temp.path() / "locked", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
  BitmapInfo info = describe(8, 8, BMM_TRUE_64, temp.file("locked/out.png"));
  BitmapPtr bitmap = ramp(info);
  EXPECT_EQ(bitmap->OpenOutput(&info), BMMRES_ACCESSDENIED);
  std::filesystem::permissions(temp.path() / "locked", std::filesystem::perms::owner_all);
}

TEST(HostImageFile, SplitAlphaWritesTheCompanionBesideTheOutput) {
  TempFolder temp;
  application().set_split_alpha(L".TGA", true);
  BitmapInfo info = describe(16, 8, BMM_TRUE_64, temp.file("beauty0007.tga"));
  BitmapPtr bitmap = ramp(info);
  ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
  BitmapInfo png = describe(16, 8, BMM_TRUE_64, temp.file("beauty0007.png"));
  ASSERT_EQ(write(*bitmap, png), BMMRES_SUCCESS);
  application().set_split_alpha(L".tga", false);

  EXPECT_FALSE(std::filesystem::exists(temp.path() / "A_beauty0007.png"));
  OIIO::ImageSpec spec;
  const std::vector<float> alpha = read_back(temp.file("A_beauty0007.tga"), spec);
  ASSERT_EQ(spec.width, 16);
  ASSERT_EQ(spec.nchannels, 3);
  EXPECT_NEAR(alpha[0], 1.0f, 0.01f);  // top row is opaque
  EXPECT_NEAR(alpha[static_cast<std::size_t>(7) * 16 * 3], 1.0f / 8, 0.01f);
}

TEST(HostImageFile, IntegerFilesRoundAndClampEverySample) {
  TempFolder temp;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-0.5f, nan, 0.0f, 0.25f, 0.5f, 0.7f, 1.0f, 1.5f, inf, -inf, 1e-4f};
  const unsigned short wide[] = {0, 0, 0, 16384, 32768, 45875, 65535, 65535, 65535, 0, 7};
  const unsigned short narrow[] = {0, 0, 0, 64, 128, 179, 255, 255, 255, 0, 0};
  const int count = static_cast<int>(std::size(values));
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
    auto input = OIIO::ImageInput::open(std::filesystem::path(temp.file(c.name)).string());
    ASSERT_TRUE(input);
    // Read as 16-bit, an 8-bit sample comes back times 257.
    const int scale = input->spec().format == OIIO::TypeDesc::UINT8 ? 257 : 1;
    std::vector<unsigned short> samples(static_cast<std::size_t>(count) * 4);
    ASSERT_TRUE(input->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT16, samples.data()));
    for (int x = 0; x < count; ++x) {
      EXPECT_EQ(samples[static_cast<std::size_t>(x) * 4 + x % 4], c.expected[x] * scale)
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
  const BMM_Color_fl grey(0.5f, 0.5f, 0.5f, 1.0f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) bitmap->PutPixels(x, y, 1, &grey);
  }
  const struct {
    const char* name;
    float value;
  } cases[] = {{"g.png", std::pow(0.5f, 1.0f / 2.2f)}, {"g.exr", 0.5f}, {"g.tif", 0.5f}};
  for (const auto& c : cases) {
    BitmapInfo info = describe(4, 4, BMM_FLOAT_RGBA_32, temp.file(c.name));
    ASSERT_EQ(write(*bitmap, info), BMMRES_SUCCESS);
    OIIO::ImageSpec spec;
    EXPECT_NEAR(read_back(temp.file(c.name), spec)[0], c.value, 0.002f) << c.name;
  }
  gammaMgr.Enable(FALSE);
}

}  // namespace
}  // namespace brimvault::host
