// The progress callback a render call reports to: the renderer's titles become status lines
// for the worker, its progress becomes a percent title and a progress value, at most one report
// a second across the whole process. The renderer may call it from any of its threads.
// Errors: none reach the renderer; failed sends are ignored or logged.
#pragma once

#include <string>

#include "host/sdk/render.h"
#include "platform/lock.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

/// True when the title, lower-cased, names the rendering of the image itself ("rendering
/// image", "rendering pass", "quality reached:", "%  rendering", "rendering..." or "rendering").
bool IsProgressTitle(const std::wstring& title);

/// Reports one render call's titles and progress on the session socket.
class BrimvaultRenderCallback : public RendProgressCallback {
 public:
  BrimvaultRenderCallback(win32::simple_socket& session, std::wstring titlePrefix);
  ~BrimvaultRenderCallback() override;
  BrimvaultRenderCallback(const BrimvaultRenderCallback&) = delete;
  BrimvaultRenderCallback& operator=(const BrimvaultRenderCallback&) = delete;

  /// Remembers the cleaned title and sends it as a status line unless it is a progress title
  /// or, with filterStatusTitles, a scene-preparation title.
  void SetTitle(const MCHAR* title) override;
  /// Sends the percent title and the progress value when a second has passed since the
  /// process's last report; always answers RENDPROG_CONTINUE.
  int Progress(int done, int total) override;
  /// Scales the progress of pass `pass` (from 1) of `passCount` into the whole frame's.
  void SetPass(int pass, int passCount);

  /// Suppress the renderer's scene-preparation titles; set by the creator.
  bool filterStatusTitles = false;

 private:
  win32::simple_socket& session;
  platform::CriticalSection lock;
  std::wstring titlePrefix;
  std::wstring lastTitle;
  float passBase = 0.0f;
  float passScale = 1.0f;
};

}  // namespace brimvault
