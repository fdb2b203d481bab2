// QuorvaneUtil without a farm session, on the module's own objects loaded into this program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "daemon/session.h"
#include "host/sdk/fnpub/fnpub.h"
#include "host/sdk/max.h"
#include "host/sdk/maxscript/maxscript.h"
#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "plugin/brimvault_interface.h"
#include "plugin/module_objects.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {
namespace {

// The module's objects are made when this program loads, and their log opens then. This runs
// first (this file links before the module's library), so the log lands in a folder of its own.
// Made before the module's objects, so it is removed after they have closed the log.
const std::filesystem::path& logFolder = fixtures::program_tmp();

BrimvaultInterface& quorvane() {
  auto* found =
      dynamic_cast<BrimvaultInterface*>(GetCOREInterface(Interface_ID(0x83928748, 0xa38f941e)));
  if (found == nullptr) throw std::runtime_error("QuorvaneUtil is not published");
  return *found;
}

std::uintmax_t log_size() {
  return std::filesystem::file_size(std::filesystem::path(logFolder) / "brimvault.log");
}

// Captures what the handlers print to the calling thread's script output.
class ScriptOutput {
 public:
  ScriptOutput() : tls_(get_thread_locals(thread_locals_index)), saved_(tls_->current_stdout) {
    tls_->current_stdout = &stream_;
  }
  ~ScriptOutput() { tls_->current_stdout = saved_; }
  std::wstring text() { return stream_.to_string(); }

 private:
  MAXScript_TLS* tls_;
  CharStream* saved_;
  StringStream stream_;
};

TEST(QuorvaneUtilLocal, AnswersFromDefaultsWithoutTouchingLogOrSocket) {
  BrimvaultInterface& q = quorvane();
  ASSERT_FALSE(daemon_running);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(logFolder) / "brimvault.log"));
  // Loading writes nothing to the log.
  const auto logBefore = log_size();
  EXPECT_EQ(logBefore, 0u);
  const std::pair<const char*, std::function<Value*()>> undefinedAnswers[] = {
      {"GetJobInfoEntry", [&] { return q.GetJobInfoEntry(L"Name"); }},
      {"GetSubmitInfoEntry", [&] { return q.GetSubmitInfoEntry(L"Frames"); }},
      {"GetSubmitInfoEntryElement", [&] { return q.GetSubmitInfoEntryElement(0, L"Files"); }},
      {"GetAuxFilename", [&] { return q.GetAuxFilename(0); }},
      {"GetOutputFilename -1", [&] { return q.GetOutputFilename(-1); }},
      {"GetOutputFilename 0", [&] { return q.GetOutputFilename(0); }},
      {"SceneFileName", [&] { return q.SceneFileName(); }},
      {"SceneFilePath", [&] { return q.SceneFilePath(); }},
      {"JobsDataFolder", [&] { return q.JobsDataFolder(); }},
      {"PluginsFolder", [&] { return q.PluginsFolder(); }},
      {"TempFolder", [&] { return q.TempFolder(); }},
  };
  for (const auto& [name, answer] : undefinedAnswers) EXPECT_EQ(answer(), &undefined) << name;
  EXPECT_EQ(q.GetSubmitInfoEntryElementCount(L"Files"), 0);
  EXPECT_EQ(q.CurrentTask(), -1);
  EXPECT_TRUE(q.SetProgress(50.0f));
  EXPECT_EQ(log_size(), logBefore);
  EXPECT_FALSE(module_session_socket().connected());
}

TEST(QuorvaneUtilLocal, CurrentFrameTruncatesHostTimeTowardZero) {
  BrimvaultInterface& q = quorvane();
  const std::pair<TimeValue, int> cases[] = {{480, 3}, {-100, 0}, {-480, -3}, {159, 0}};
  SetTicksPerFrame(160);
  for (const auto& [ticks, frame] : cases) {
    GetCOREInterface()->SetTime(ticks, FALSE);
    EXPECT_EQ(q.CurrentFrame(), frame) << ticks;
  }
}

TEST(QuorvaneUtilLocal, PrintsTitleLogAndWarningLinesToTheScriptOutput) {
  BrimvaultInterface& q = quorvane();
  struct Case {
    std::function<void()> call;
    const wchar_t* printed;
  };
  const Case cases[] = {
      {[&] { q.SetTitle(L""); }, L"Title was set to \"\"\n"},
      {[&] { q.SetTitle(L"Frame 7"); }, L"Title was set to \"Frame 7\"\n"},
      {[&] { q.LogMessage(L"line\n"); }, L"line\n\n"},
      {[&] { q.WarnMessage(L"careful"); }, L"careful\n"},
  };
  for (const Case& c : cases) {
    ScriptOutput output;
    c.call();
    EXPECT_EQ(output.text(), c.printed);
  }
}

TEST(QuorvaneUtilLocal, RaisesScriptAndHostErrorsWhereNoLocalAnswerExists) {
  BrimvaultInterface& q = quorvane();
  try {
    q.FailRender(L"frame is broken");
    ADD_FAILURE() << "FailRender returned";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(), L"frame is broken");
  }
  try {
    q.GetPathMappedFilename(L"C:\\scenes\\a.max");
    ADD_FAILURE() << "GetPathMappedFilename answered without a session";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.message(),
              L"Error in GetPathMappedFilename: simple_socket: send called while not connected.");
  }
  // Through the host, as a script calls them: a frame without a job raises the frame's own error.
  const std::pair<const wchar_t*, const wchar_t*> refused[] = {
      {L"Debug_RenderFrame",
       L"RenderFrame called when consistency check flag jobRunning was not set"},
  };
  for (const auto& [name, text] : refused) {
    FPParams params;
    FPValue frame;
    frame.type = TYPE_INT;
    frame.i = 1;
    params.params.append(frame);
    FPValue result;
    try {
      q.Invoke(q.FindFn(name), 0, result, &params);
      ADD_FAILURE() << "no error from " << name;
    } catch (const MAXException& error) {
      EXPECT_EQ(error.message, text);
      EXPECT_EQ(error.error_code, 0);
    }
  }
}

}  // namespace
}  // namespace brimvault
