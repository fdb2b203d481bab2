// The one record of a render node's job: the settings the worker's commands set, the host handles
// of the running job, its render-element and multipass bookkeeping, and the last crash report.
// Errors: plain data: nothing here fails.
#pragma once

#include <string>
#include <vector>

#include "host/sdk/max.h"

namespace brimvault {

/// Everything a job works on; the module keeps exactly one, constructed at load.
class JobState {
 public:
  /// Opens the log, then takes the load-time values below.
  JobState();
  JobState(const JobState&) = delete;
  JobState& operator=(const JobState&) = delete;

  bool jobRunning = false;
  bool restartRendererMode = false;
  bool rendererOpen = false;
  int frameNumberBase = 0;
  bool showFrameBuffer = false;
  bool removePadding = false;
  bool localRendering = false;
  bool overrideOutputFilename = false;
  std::wstring outputFilename;
  bool overrideElementFilenames = false;
  /// Render-element output names by element index; never cleared.
  std::vector<std::wstring> elementFilenames;
  bool overrideSaveFile = false;
  bool saveFile = false;
  bool ignoreMissingExternalFiles = false;
  bool ignoreMissingUVWs = false;
  bool ignoreMissingDLLs = false;
  bool ignoreMissingXREFs = false;
  bool gammaCorrection = false;
  float gammaIn = 1.0f;
  float gammaOut = 1.0f;
  bool usePathConfigFile = false;
  std::wstring pathConfigFile;
  bool mergePathConfigFile = false;
  std::wstring tempFolder;
  std::wstring jobsDataFolder;
  std::wstring pluginsFolder;
  std::wstring sceneFileName;
  std::wstring sceneFilePath;
  bool failOnBlackFrames = false;
  /// Always within 0..100.
  int blackPixelPercentage = 0;
  /// Within 0.0..1.0, or not a number.
  float blackPixelThreshold = 0.0f;
  bool blackFramesCheckRenderElements = false;
  bool useJpegOutput = false;
  std::wstring jpegOutputPath;
  bool allowAltOutput = false;
  /// Host render type: 0 whole image, 1 region, 4 region crop.
  int regionRenderType = 0;
  bool regionRendering = false;
  int regionLeft = 0;
  int regionTop = 0;
  int regionRight = 0;
  int regionBottom = 0;
  int regionPadding = 0;
  /// Padding pixels cut off at each side of the image; never negative.
  int regionOverLeft = 0;
  int regionOverTop = 0;
  int regionOverRight = 0;
  int regionOverBottom = 0;
  ViewExp* renderView = nullptr;
  bool viewportLocked = false;
  int lockedViewportIndex = -1;
  RendParams renderParams;
  int currentFrame = 0;
  int currentTask = 0;
  Interface8* coreInterface = nullptr;
  Interface11* coreInterface11 = nullptr;
  Interface14* coreInterface14 = nullptr;
  BitmapInfo outputInfo;
  std::wstring baseOutputName;
  std::vector<std::wstring> writtenFiles;
  bool multipassEnabled = false;
  bool disableMultipass = false;
  int multipassPassCount = 0;
  IMultiPassCameraEffect* multipassEffect = nullptr;
  /// Render camera; null renders renderView.
  INode* cameraNode = nullptr;
  CameraObject* cameraObject = nullptr;
  INode* multipassHolderNode = nullptr;
  /// At most one is true.
  bool rendererClassA = false;
  bool rendererClassB = false;
  bool rendererClassC = false;
  int renderElementCount = 0;
  bool renderElementsEnabled = true;
  std::vector<IRenderElement*> renderElements;
  std::vector<PBBitmap*> elementBitmaps;
  std::vector<Bitmap*> elementAccumulators;
  /// Render-element names that are never saved; only ever appended to.
  std::vector<std::wstring> ignoredElementNames;
  /// Text of the last structured-exception report, in the active code page.
  std::string lastCrashReport = "No message";
};

}  // namespace brimvault
