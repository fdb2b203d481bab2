/*
 * Publishes the farm functions to MAXScript and turns each script call into a request on the
 * module's session socket, a read of the module's job state or a local fallback. Many methods test
 * daemon_running first and return a neutral answer without a session; otherwise they pump window
 * messages and then do their work. A std::invalid_argument from a request becomes undefined or 0,
 * while link errors pass through to the script. The Debug_ methods run job code through guarded
 * calls, which hand back a trapped fault as text.
 */
#include "plugin/brimvault_interface.h"

#include <cstdint>
#include <stdexcept>

#include "daemon/session.h"
#include "farm/farm_requests.h"
#include "farm/pump.h"
#include "host/sdk/max.h"
#include "host/sdk/maxscript/maxscript.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "job/job_start.h"
#include "net/simple_socket.h"
#include "plugin/module_objects.h"
#include "render/render_frame.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

namespace {

// The constructor registers the interface under this id, so code that looks it up by id needs the
// same two numbers.
const Interface_ID kQuorvaneUtilId(0x83928748, 0xa38f941e);

// Fetched anew for each use, because current_stdout belongs to the calling thread's MAXScript
// state and can be redirected.
CharStream& script_output() {
  return *get_thread_locals(thread_locals_index)->current_stdout;
}

// The String lives on the MAXScript heap and is left to its collector, so callers return it and do
// not delete it.
Value* new_string(const std::wstring& text) {
  return new String(text);
}

// A farm lookup answers undefined when the worker refuses; link failures reach the script.
template <class Request>
Value* farm_lookup(Request request) {
  // Returns before the request is called, so nothing touches the socket without a session.
  // undefined is a global value, hence its address and no new object.
  if (!daemon_running) return &undefined;
  pump_window_messages();
  try {
    // Only std::invalid_argument is caught. simple_socket_error derives from std::runtime_error,
    // so a broken link is not mistaken for a missing entry.
    return new_string(request(module_session_socket()));
  } catch (const std::invalid_argument&) {
    return &undefined;
  }
}

Value* farm_field(const std::wstring JobState::*field) {
  if (!daemon_running) return &undefined;
  pump_window_messages();
  // Read after the pump, so a change made by a message handler that ran there is already seen.
  return new_string(module_job_state().*field);
}

// Without a session a notification is printed for the person at the script prompt.
void notify(const std::wstring& message, void (*send)(const std::wstring&, win32::simple_socket&)) {
  if (!daemon_running) {
    // The line break is added for the printed form alone; send gets the message as the script gave
    // it.
    script_output().puts((message + L"\n").c_str());
    return;
  }
  pump_window_messages();
  send(message, module_session_socket());
}

// A trapped fault is printed and logged; its crash report stays in the job state. Always false.
bool report_guard_text(const std::string& guard_text) {
  script_output().puts((L"SEH Exception: " + to_wstring(guard_text) + L"\n").c_str());
  brimvault_log << guard_text << std::endl;
  return false;
}

}  // namespace

BrimvaultInterface::BrimvaultInterface() {
  // The strings are the names scripts use: first the function, then its parameters in the order of
  // the C++ signature. Changing one breaks scripts that call it even though the C++ code still
  // builds.
  FPDescriptorBuilder builder(this, kQuorvaneUtilId, L"QuorvaneUtil", nullptr);
  builder.AddFunction(&BrimvaultInterface::Debug_StartJob, L"Debug_StartJob", L"fileName",
                      L"cameraName");
  builder.AddFunction(&BrimvaultInterface::Debug_EndJob, L"Debug_EndJob");
  builder.AddFunction(&BrimvaultInterface::Debug_RenderFrame, L"Debug_RenderFrame", L"frameIndex");
  builder.AddFunction(&BrimvaultInterface::SetTitle, L"SetTitle", L"title");
  builder.AddFunction(&BrimvaultInterface::SetProgress, L"SetProgress", L"percent");
  builder.AddFunction(&BrimvaultInterface::FailRender, L"FailRender", L"message");
  builder.AddFunction(&BrimvaultInterface::GetSubmitInfoEntry, L"GetSubmitInfoEntry", L"key");
  builder.AddFunction(&BrimvaultInterface::GetSubmitInfoEntryElementCount,
                      L"GetSubmitInfoEntryElementCount", L"key");
  builder.AddFunction(&BrimvaultInterface::GetSubmitInfoEntryElement, L"GetSubmitInfoEntryElement",
                      L"index", L"key");
  builder.AddFunction(&BrimvaultInterface::GetJobInfoEntry, L"GetJobInfoEntry", L"key");
  builder.AddFunction(&BrimvaultInterface::GetAuxFilename, L"GetAuxFilename", L"index");
  builder.AddFunction(&BrimvaultInterface::GetOutputFilename, L"GetOutputFilename", L"index");
  builder.AddFunction(&BrimvaultInterface::GetPathMappedFilename, L"GetPathMappedFilename",
                      L"inputFilename");
  // Registered without a setter, so scripts can read these values by name but not assign them.
  builder.AddReadOnlyProperty(&BrimvaultInterface::CurrentFrame, L"CurrentFrame");
  builder.AddReadOnlyProperty(&BrimvaultInterface::CurrentTask, L"CurrentTask");
  builder.AddReadOnlyProperty(&BrimvaultInterface::SceneFileName, L"SceneFileName");
  builder.AddReadOnlyProperty(&BrimvaultInterface::SceneFilePath, L"SceneFilePath");
  builder.AddReadOnlyProperty(&BrimvaultInterface::JobsDataFolder, L"JobsDataFolder");
  builder.AddReadOnlyProperty(&BrimvaultInterface::PluginsFolder, L"PluginsFolder");
  builder.AddReadOnlyProperty(&BrimvaultInterface::TempFolder, L"TempFolder");
  builder.AddFunction(&BrimvaultInterface::LogMessage, L"LogMessage", L"message");
  builder.AddFunction(&BrimvaultInterface::WarnMessage, L"WarnMessage", L"message");
  builder.AddFunction(&BrimvaultInterface::RunBrimvaultDaemon, L"RunBrimvaultDaemon", L"portNumber",
                      L"token");
}

bool BrimvaultInterface::Debug_StartJob(const std::wstring& fileName,
                                        const std::wstring& cameraName) {
  std::string guard_text;
  guarded_start_job(module_job_state(), fileName, cameraName, guard_text);
  // The guarded call reports a trapped fault only through guard_text, so an empty text is what
  // counts as success here. True therefore says that no fault was trapped, not more.
  if (!guard_text.empty()) return report_guard_text(guard_text);
  return true;
}

bool BrimvaultInterface::Debug_EndJob() {
  std::string guard_text;
  // The end of a job can fail in two ways: a C++ exception is handled here, and a trapped fault
  // leaves its text in guard_text for the test below. Both are printed and logged and give false.
  try {
    guarded_end_job(module_job_state(), guard_text);
  } catch (const std::exception& error) {
    script_output().puts((L"Exception: " + to_wstring(error.what()) + L"\n").c_str());
    brimvault_log << error.what() << std::endl;
    return false;
  }
  if (!guard_text.empty()) return report_guard_text(guard_text);
  return true;
}

bool BrimvaultInterface::Debug_RenderFrame(int frameIndex) {
  std::string guard_text;
  std::uint16_t status = 1;
  {
    // Never connected: the frame's status lines have nowhere to go and are only logged.
    win32::simple_socket local;
    status = guarded_render_frame(module_job_state(), frameIndex, local, guard_text);
  }
  // A trapped fault is reported before the status is considered; without one, only a status of 0
  // counts as success.
  if (!guard_text.empty()) return report_guard_text(guard_text);
  return status == 0;
}

void BrimvaultInterface::SetTitle(const std::wstring& title) {
  if (!daemon_running) {
    // The title is an argument and not the format, so a percent sign in it prints as it is.
    script_output().printf(L"Title was set to \"%s\"\n", title.c_str());
    return;
  }
  pump_window_messages();
  send_title(title, module_session_socket());
}

bool BrimvaultInterface::SetProgress(float percent) {
  // With no session there is nothing to send, and true lets a script that stops on false carry on.
  if (!daemon_running) return true;
  pump_window_messages();
  return send_progress(percent, module_session_socket());
}

// Works with or without a session: the exception is MAXScript's own error type, so it ends the
// running script with this message unless the script catches it.
void BrimvaultInterface::FailRender(const std::wstring& message) {
  pump_window_messages();
  throw RuntimeError(message);
}

Value* BrimvaultInterface::GetSubmitInfoEntry(const std::wstring& key) {
  // Capturing the key by reference is enough, since farm_lookup runs the lambda before it returns.
  return farm_lookup([&](win32::simple_socket& s) { return request_submit_info_entry(key, s); });
}

// Written out instead of using farm_lookup because the result is an int and has no undefined. A
// refusal and a missing session both give 0, so a script looping over the elements does nothing.
int BrimvaultInterface::GetSubmitInfoEntryElementCount(const std::wstring& key) {
  if (!daemon_running) return 0;
  pump_window_messages();
  try {
    return request_submit_info_entry_element_count(key, module_session_socket());
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

Value* BrimvaultInterface::GetSubmitInfoEntryElement(int index, const std::wstring& key) {
  // The index goes to the request as given, with no range check on this side; if the request
  // refuses it, the script gets undefined.
  return farm_lookup(
      [&](win32::simple_socket& s) { return request_submit_info_entry_element(index, key, s); });
}

Value* BrimvaultInterface::GetJobInfoEntry(const std::wstring& key) {
  return farm_lookup([&](win32::simple_socket& s) { return request_job_info_entry(key, s); });
}

Value* BrimvaultInterface::GetAuxFilename(int index) {
  return farm_lookup([&](win32::simple_socket& s) { return request_aux_filename(index, s); });
}

// Answered from the job state without asking the worker, so it needs no session. The index counts
// from 0, unlike MAXScript arrays: with two written files 0 and 1 are valid, while -1 and 2 give
// undefined.
Value* BrimvaultInterface::GetOutputFilename(int index) {
  pump_window_messages();
  const auto& files = module_job_state().writtenFiles;
  if (index < 0 || static_cast<std::size_t>(index) >= files.size()) return &undefined;
  return new_string(files[static_cast<std::size_t>(index)]);
}

// Has no session test, unlike the lookups that go through farm_lookup, so the request is made in
// either case.
Value* BrimvaultInterface::GetPathMappedFilename(const std::wstring& inputFilename) {
  pump_window_messages();
  try {
    return new_string(request_path_mapped_filename(inputFilename, module_session_socket()));
  } catch (const std::invalid_argument&) {
    return &undefined;
  }
}

int BrimvaultInterface::CurrentFrame() {
  if (!daemon_running) {
    // Outside a session the frame comes from the time slider. GetTime counts in ticks: at 160
    // ticks a frame, 1600 is frame 10 and -80 is frame 0.
    Interface* core = GetCOREInterface();
    // Integer division truncates toward zero, as the frame of a negative time should.
    return core->GetTime() / GetTicksPerFrame();
  }
  pump_window_messages();
  return module_job_state().currentFrame;
}

int BrimvaultInterface::CurrentTask() {
  // A negative answer keeps "no session" apart from a task numbered 0.
  if (!daemon_running) return -1;
  pump_window_messages();
  return module_job_state().currentTask;
}

// This property and the four after it differ only in the field they name; farm_field does the
// session test and the pump for all five.
Value* BrimvaultInterface::SceneFileName() {
  return farm_field(&JobState::sceneFileName);
}
Value* BrimvaultInterface::SceneFilePath() {
  return farm_field(&JobState::sceneFilePath);
}
Value* BrimvaultInterface::JobsDataFolder() {
  return farm_field(&JobState::jobsDataFolder);
}
Value* BrimvaultInterface::PluginsFolder() {
  return farm_field(&JobState::pluginsFolder);
}
Value* BrimvaultInterface::TempFolder() {
  return farm_field(&JobState::tempFolder);
}

void BrimvaultInterface::LogMessage(const std::wstring& message) {
  notify(message, send_stdout);
}

// Differs from LogMessage only within a session; without one, both print the bare text with no
// mark for a warning.
void BrimvaultInterface::WarnMessage(const std::wstring& message) {
  notify(message, send_warn);
}

bool BrimvaultInterface::RunBrimvaultDaemon(int portNumber, const std::wstring& token) {
  // The qualifier is needed: inside the class the plain name finds this two-parameter method and
  // hides the namespace function. The state and socket passed are the same ones the other methods
  // use, so scripts run during the session work on that session.
  return brimvault::RunBrimvaultDaemon(module_job_state(), module_session_socket(), portNumber,
                                       token);
}

}  // namespace brimvault
