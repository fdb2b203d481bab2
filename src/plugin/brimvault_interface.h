// QuorvaneUtil, the module's one script interface: farm lookups and notifications while a session
// runs, local answers otherwise, and the call that starts the session.
// Errors: handlers throw; the wrapper turns a std::exception into MAXException code 0.
#pragma once

#include <string>

#include "fpwrapper/static_interface.h"

namespace brimvault {

/// The published interface; exactly one instance lives as long as the module.
class BrimvaultInterface : public max3d::fpwrapper::FFStaticInterface<BrimvaultInterface, 4> {
 public:
  /// Registers every function and property and publishes QuorvaneUtil to the host.
  BrimvaultInterface();

  /// Starts a job as the StartJob command does; false (printed and logged) when a fault was
  /// trapped; a failure to start raises its std::runtime_error.
  bool Debug_StartJob(const std::wstring& fileName, const std::wstring& cameraName);
  /// Ends the job; false, printed and logged, when it fails or a fault was trapped.
  bool Debug_EndJob();
  /// Renders a frame of the running job from the prompt, with no worker to report to; false
  /// when a fault was trapped, a frame's failure raises its std::runtime_error.
  bool Debug_RenderFrame(int frameIndex);
  /// Sends the title to the worker, or prints it without a session.
  void SetTitle(const std::wstring& title);
  /// Sends the progress to the worker (nothing without a session); always true.
  bool SetProgress(float percent);
  /// Raises a script runtime error with `message` as its text.
  void FailRender(const std::wstring& message);
  /// The worker's submit-info value for `key`, or undefined.
  Value* GetSubmitInfoEntry(const std::wstring& key);
  /// The worker's element count for `key`, or 0.
  int GetSubmitInfoEntryElementCount(const std::wstring& key);
  /// Element `index` of the worker's submit-info entry `key`, or undefined.
  Value* GetSubmitInfoEntryElement(int index, const std::wstring& key);
  /// The worker's job-info value for `key`, or undefined.
  Value* GetJobInfoEntry(const std::wstring& key);
  /// The worker's auxiliary file `index`, or undefined.
  Value* GetAuxFilename(int index);
  /// Output file `index` written for the current frame, or undefined.
  Value* GetOutputFilename(int index);
  /// The worker's mapping of `inputFilename`, or undefined when it refuses.
  Value* GetPathMappedFilename(const std::wstring& inputFilename);
  /// The job's current frame, or the host's current frame without a session.
  int CurrentFrame();
  /// The job's task number, or -1 without a session.
  int CurrentTask();
  /// The scene's file name, or undefined without a session.
  Value* SceneFileName();
  /// The scene's folder, or undefined without a session.
  Value* SceneFilePath();
  /// The job's data folder, or undefined without a session.
  Value* JobsDataFolder();
  /// The job's plug-in folder, or undefined without a session.
  Value* PluginsFolder();
  /// The worker's temp folder, or undefined without a session.
  Value* TempFolder();
  /// Sends a log line to the worker, or prints it without a session.
  void LogMessage(const std::wstring& message);
  /// Sends a warning line to the worker, or prints it without a session.
  void WarnMessage(const std::wstring& message);
  /// Serves a farm session on the calling thread; see RunBrimvaultDaemon in daemon/session.h.
  bool RunBrimvaultDaemon(int portNumber, const std::wstring& token);
};

}  // namespace brimvault
