// The host's gamma settings: display gamma and the gamma of image files read and written.
// Errors: plain settings; nothing here fails.
#pragma once

#include "host/sdk/wintypes.h"

/// Gamma correction settings. Writers of 8 and 16-bit image files encode with 1 / file-out
/// gamma when gamma correction is enabled.
class GammaMgr {
 public:
  void Enable(BOOL enable) { enabled_ = enable != FALSE; }
  bool IsEnabled() const { return enabled_; }
  void SetDisplayGamma(float gamma) { display_gamma_ = gamma; }
  float GetDisplayGamma() const { return display_gamma_; }
  void SetFileInGamma(float gamma) { file_in_gamma_ = gamma; }
  float GetFileInGamma() const { return file_in_gamma_; }
  void SetFileOutGamma(float gamma) { file_out_gamma_ = gamma; }
  float GetFileOutGamma() const { return file_out_gamma_; }

 private:
  bool enabled_ = false;
  float display_gamma_ = 2.2f;
  float file_in_gamma_ = 2.2f;
  float file_out_gamma_ = 1.0f;
};

/// The host's one gamma manager.
extern GammaMgr gammaMgr;
